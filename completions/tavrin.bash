# bash completion for tavrin
#
# Offers the options, the sample rates after --sample-rate, after --include-apps and
# --exclude-apps the application IDs of the current process list, and after --microphone-device
# the inputs of --list-microphones. Values typed freely (process
# IDs, durations, intervals, window IDs) get no suggestions, not even file names.

# The bundleId values of `tavrin --list-processes`, one a line; IDs that a shell word cannot hold
# as they are (spaces, quotes, escapes) are left out.
_tavrin_application_ids() {
    local tavrin="${COMP_WORDS[0]}"
    command -v "$tavrin" >/dev/null 2>&1 || tavrin=tavrin
    "$tavrin" --list-processes 2>/dev/null | grep -o '"bundleId":"[A-Za-z0-9._+-]*"' |
        sed 's/^"bundleId":"//; s/"$//' | grep -v '^$' | sort -u
}

# The id values of `tavrin --list-microphones`, one a line, kept to the same safe characters.
_tavrin_microphone_ids() {
    local tavrin="${COMP_WORDS[0]}"
    command -v "$tavrin" >/dev/null 2>&1 || tavrin=tavrin
    "$tavrin" --list-microphones 2>/dev/null | grep -o '"id":"[A-Za-z0-9._:+-]*"' |
        sed 's/^"id":"//; s/"$//' | grep -v '^$' | sort -u
}

_tavrin() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local prev=""
    ((COMP_CWORD > 0)) && prev="${COMP_WORDS[COMP_CWORD - 1]}"
    local options="--include-processes --exclude-processes --include-apps --exclude-apps --exclude-host --mute --stereo
        --microphone --microphone-device --echo-cancel --list-microphones
        --sample-rate --chunk-duration --server-wait --list-processes --watch-processes --watch-interval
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
        include-apps | exclude-apps)
            COMPREPLY=($(compgen -W "$(_tavrin_application_ids)" -- "$cur"))
            return 0
            ;;
        microphone-device)
            COMPREPLY=($(compgen -W "$(_tavrin_microphone_ids)" -- "$cur"))
            return 0
            ;;
        include-processes | exclude-processes | chunk-duration | server-wait | watch-interval | window-owner)
            return 0
            ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return 0
}
complete -F _tavrin tavrin
