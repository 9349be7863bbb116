# bash completion for hushmark: commands, each command's options, file names where a file is
# wanted, folders for --output-dir and demo, plug-in libraries for --plugin and info, file types
# for --type, auto for --threshold. Installed as share/bash-completion/completions/hushmark.

_hushmark() {
    local cur prev words cword
    _init_completion || return

    local global="-h --help -V --version -q --quiet --progress --plugin"
    local denoise="--files-from -o --output --output-dir --in-place --residual -t --threshold --detection-threshold
        --frame-length --segment-length --segment-overlap --float --type --quality -j --jobs --threads -n --dry-run --json
        --report -f --force"
    local demo="-f --force"
    local types="wav wavex rf64 w64 aiff caf au flac ogg opus mp3 nist ircam voc paf svx mat pvf xi htk sds avr wve mpc2k"

    local command="" i
    for ((i = 1; i < cword; i++)); do
        case "${words[i]}" in
            denoise | demo | info | help) command=${words[i]}; break ;;
            --plugin) ((i++)) ;;
        esac
    done

    case "$prev" in
        -o | --output | --residual | --files-from) _filedir; return ;;
        --report) _filedir html; return ;;
        --output-dir) _filedir -d; return ;;
        --plugin) _filedir so; return ;;
        --type) COMPREPLY=($(compgen -W "$types" -- "$cur")); return ;;
        -t | --threshold | --detection-threshold) COMPREPLY=($(compgen -W "auto" -- "$cur")); return ;;  # or a number
        --frame-length | --segment-length | --segment-overlap | --quality | -j | --jobs | --threads) return ;;  # a number
    esac

    case "$command" in
        "") COMPREPLY=($(compgen -W "denoise demo info help $global" -- "$cur")) ;;
        denoise)
            if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W "$denoise $global" -- "$cur")); else _filedir; fi ;;
        demo)
            if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W "$demo $global" -- "$cur")); else _filedir -d; fi ;;
        info)
            if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W "$global" -- "$cur")); else _filedir so; fi ;;
        help) COMPREPLY=($(compgen -W "denoise demo info" -- "$cur")) ;;
    esac
}
complete -F _hushmark hushmark
