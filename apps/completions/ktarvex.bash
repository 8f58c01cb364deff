# bash completion for ktarvex

_ktarvex()
{
    local cur prev words cword
    _init_completion || return

    local commands="search status hotkey quit help"
    local global="--timeout -h --help -V --version"
    local search="--mode -t --type -e --extension --in --sort --reverse -l --limit --offset --dirs --files
        -c --count --json -0 --null -i --ignore-case -s --case-sensitive -r --regex --size
        --changed-within --changed-before --color"

    case $prev in
        --mode) COMPREPLY=($(compgen -W "all path local" -- "$cur")); return ;;
        --sort) COMPREPLY=($(compgen -W "name size date" -- "$cur")); return ;;
        --color) COMPREPLY=($(compgen -W "auto always never" -- "$cur")); return ;;
        -t | --type)
            COMPREPLY=($(compgen -W "folder file document picture audio video archive application" -- "$cur"))
            return ;;
        --in) _filedir -d; return ;;
        --timeout | -l | --limit | --offset | -e | --extension | --size | --changed-within | --changed-before) return ;;
    esac

    local command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            search | status | hotkey | quit | help) command=${words[i]}; break ;;
        esac
    done

    if [[ $cur == -* ]]; then
        if [[ $command == search ]]; then
            COMPREPLY=($(compgen -W "$search $global" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$global" -- "$cur"))
        fi
    elif [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
} && complete -F _ktarvex ktarvex
