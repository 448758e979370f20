# tarn shell integration, loaded by the generated .zprofile: runs the user's own .zprofile.
[[ "$USER_ZDOTDIR" == "$ZDOTDIR" ]] && USER_ZDOTDIR="$HOME"
__tarn_zdotdir="$ZDOTDIR"
if [[ -f "$USER_ZDOTDIR/.zprofile" ]]; then
  ZDOTDIR="$USER_ZDOTDIR"
  . "$USER_ZDOTDIR/.zprofile"
fi
ZDOTDIR="$__tarn_zdotdir"
