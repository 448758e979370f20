# tarn shell integration, loaded by the generated .zshrc: runs the user's own .zshrc, gives ZDOTDIR
# back to the user (a login shell still reads the generated .zlogin first), and reports the
# working directory at every prompt as OSC 7 (ESC ] 7 ; file://host/path BEL).
[[ "$USER_ZDOTDIR" == "$ZDOTDIR" ]] && USER_ZDOTDIR="$HOME"
__tarn_zdotdir="$ZDOTDIR"
ZDOTDIR="$USER_ZDOTDIR"
if [[ -f "$USER_ZDOTDIR/.zshrc" ]]; then
  . "$USER_ZDOTDIR/.zshrc"
fi
[[ -o login ]] && ZDOTDIR="$__tarn_zdotdir"

__tarn_report_cwd() {
  emulate -L zsh
  setopt no_multibyte
  local path_text="$PWD" encoded="" c i
  for (( i = 1; i <= ${#path_text}; i++ )); do
    c="${path_text[i]}"
    case "$c" in
      [a-zA-Z0-9/._~-]) encoded+="$c" ;;
      *) encoded+=$(printf '%%%02X' "'$c") ;;
    esac
  done
  printf '\e]7;file://%s%s\a' "${HOST}" "$encoded"
}
autoload -Uz add-zsh-hook
add-zsh-hook precmd __tarn_report_cwd
