# tarn shell integration, loaded by the generated .zlogin: runs the user's own .zlogin and leaves
# ZDOTDIR with the user.
[[ "$USER_ZDOTDIR" == "$ZDOTDIR" ]] && USER_ZDOTDIR="$HOME"
ZDOTDIR="$USER_ZDOTDIR"
if [[ -f "$USER_ZDOTDIR/.zlogin" ]]; then
  . "$USER_ZDOTDIR/.zlogin"
fi
