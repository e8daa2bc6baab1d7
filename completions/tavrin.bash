# bash completion for tavrin
#
# Offers the options, and the sample rates after --sample-rate. Values typed freely (process IDs,
# durations, intervals, window IDs) get no suggestions, not even file names.

_tavrin() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local prev=""
    ((COMP_CWORD > 0)) && prev="${COMP_WORDS[COMP_CWORD - 1]}"
    local options="--include-processes --exclude-processes --mute --stereo --sample-rate
        --chunk-duration --list-processes --watch-processes --watch-interval
        --request-screen-access --check-screen-access --window-owner -h --help"

    COMPREPLY=()
    # One dash works like two.
    local option=""
    [[ $prev == -* ]] && option="${prev#-}" && option="${option#-}"
    case "$option" in
        sample-rate)
            COMPREPLY=($(compgen -W "8000 16000 22050 24000 32000 44100 48000" -- "$cur"))
            return 0
            ;;
        include-processes | exclude-processes | chunk-duration | watch-interval | window-owner)
            return 0
            ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return 0
}
complete -F _tavrin tavrin
