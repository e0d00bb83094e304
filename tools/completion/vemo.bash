# bash completion for vemo-play and vemokit. Installed once under each
# command's name, where bash-completion looks for it; it can also be sourced
# as it is.

_vemo_play() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local i
  for ((i = 1; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == -- ]] && { COMPREPLY=($(compgen -c -- "$cur")); return; }
  done
  case $prev in
    -C|--snapshot) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --record|--frame-log) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --clock) COMPREPLY=($(compgen -W "virtual real" -- "$cur")); return ;;
    --speed) COMPREPLY=($(compgen -W "native vintage" -- "$cur")); return ;;
    --from) COMPREPLY=($(compgen -W "page: effect:dots effect:blobs effect:tiles effect:replay animation:666
      animation:347 title finale tick:" -- "$cur")); return ;;
    --scale|--record-scale|--at) return ;;
  esac
  COMPREPLY=($(compgen -W "-C --headless --clock --speed --scale --fullscreen --square-pixels --record
    --record-scale --frame-log --snapshot --at --from --loop --help --version --" -- "$cur"))
}

_vemokit() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local commands="picture blockorder script font animation info check preview web new build watch help"
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi
  local command=${COMP_WORDS[1]} options=""
  case $command in
    picture) options="--output --fit --crop --keep --fixed-palette --fixed --colour --dither --text --decode" ;;
    blockorder) options="--output --pattern --seed" ;;
    script) options="--output --check --built --no-wrap --overflow" ;;
    font) options="--output --size --fill --stretch --threshold --specimen --verbose" ;;
    animation) options="--output --retraces-per-frame --fps --vga-speed --palette --fit --crop --keep --fixed-palette
      --fixed --colour --dither --coding --decode --verbose" ;;
    info) options="--vga-speed" ;;
    check) options="--verbose" ;;
    preview) options="--output --page --title --font --no-wrap --overflow --fit --crop --retraces-per-frame --fps
      --verbose" ;;
    web) options="--output --player --force --offline" ;;
    new) options="--output" ;;
    build) options="--output --quiet" ;;
    watch) options="--output --speed --fullscreen" ;;
    help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
  esac
  case $prev in
    --pattern) COMPREPLY=($(compgen -W "random raster spiral diagonal centre" -- "$cur")); return ;;
    --palette) COMPREPLY=($(compgen -W "shared per-frame" -- "$cur")); return ;;
    --coding) COMPREPLY=($(compgen -W "smallest copy brun" -- "$cur")); return ;;
    --vga-speed) COMPREPLY=($(compgen -W "vintage native" -- "$cur")); return ;;
    --overflow) COMPREPLY=($(compgen -W "error new-page" -- "$cur")); return ;;
    --keep|--fixed|--colour|--dither|--seed|--size|--threshold|--speed|--stretch|--retraces-per-frame|--fps|--page)
      return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
  elif [[ $command == check || $command == web || $command == new || $command == build || $command == watch ||
          $prev == --player ]] ||
       [[ $command == preview && ($prev == -o || $prev == --output) ]] ||
       [[ $command == animation && ($prev == -o || $prev == --output) && " ${COMP_WORDS[*]} " == *" --decode "* ]]; then
    COMPREPLY=($(compgen -d -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}

complete -F _vemo_play vemo-play
complete -F _vemokit vemokit
