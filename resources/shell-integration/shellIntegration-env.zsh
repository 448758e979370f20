# tarn shell integration, loaded by the generated .zshenv: runs the user's own .zshenv with
# ZDOTDIR pointing at the user's folder, then points zsh back at the integration folder so it
# reads the remaining generated start-up files.
[[ "$USER_ZDOTDIR" == "$ZDOTDIR" ]] && USER_ZDOTDIR="$HOME"
__tarn_zdotdir="$ZDOTDIR"
if [[ -f "$USER_ZDOTDIR/.zshenv" ]]; then
  ZDOTDIR="$USER_ZDOTDIR"
  . "$USER_ZDOTDIR/.zshenv"
fi
ZDOTDIR="$__tarn_zdotdir"
