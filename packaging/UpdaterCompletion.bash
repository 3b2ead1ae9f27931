# UpdaterCompletion.bash: bash completion for the Updater: its options, transports and baud rates, and the serial numbers and builds of the modules in its store.
# Installed as share/bash-completion/completions/Updater, where bash-completion loads it the first
# time Updater is completed. It needs none of bash-completion's helpers, so it can be sourced alone;
# compopt, which refuses when no completion is under way (_Updater called directly), is kept quiet.

# The store the command line names: DIR/updater for "-i DIR", else ~/.tessmark/updater.
_Updater_store()
{
    local i base=~/.tessmark
    for ((i = 1; i < COMP_CWORD - 1; i++)); do
        [[ ${COMP_WORDS[i]} == -i ]] && base=${COMP_WORDS[i + 1]}
    done
    printf '%s/updater\n' "${base/#\~/$HOME}"
}

# The serial numbers of the modules the store has directories for. DEADDEAD holds the default
# recovery image, not a module.
_Updater_serials()
{
    local store entry
    store=$(_Updater_store)
    for entry in "$store"/*/; do
        entry=${entry%/}
        entry=${entry##*/}
        [[ $entry =~ ^[0-9A-F]{8}$ && $entry != DEADDEAD ]] && printf '%s\n' "$entry"
    done
}

# The builds kept in the store for the module named with -d earlier on the line.
_Updater_builds()
{
    local i serial="" store file
    for ((i = 1; i < COMP_CWORD - 1; i++)); do
        [[ ${COMP_WORDS[i]} == -d ]] && serial=${COMP_WORDS[i + 1]#0x}
    done
    [[ -n $serial ]] || return
    store=$(_Updater_store)
    for file in "$store/${serial^^}"/*.bird; do
        file=${file##*/}
        [[ $file =~ ^[0-9]+\.bird$ ]] && printf '%s\n' "${file%.bird}"
    done
}

_Updater()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local options="-B -L -D -G -U -J -N -I -C -OVERRIDE -h -H --help
        -i -b -d -t -f -r -s -o -e -m -l -k -u -X"
    COMPREPLY=()
    case $prev in
        -t) mapfile -t COMPREPLY < <(compgen -W "USB TCP RECOVER" -- "$cur") ;;
        -d | -r) mapfile -t COMPREPLY < <(compgen -W "$(_Updater_serials)" -- "${cur^^}") ;;
        -b) mapfile -t COMPREPLY < <(compgen -W "$(_Updater_builds)" -- "$cur") ;;
        -o) mapfile -t COMPREPLY < <(compgen -W "2400 4800 9600 19200 38400 57600 115200 230400" -- "$cur") ;;
        -m) mapfile -t COMPREPLY < <(compgen -W "1 0" -- "$cur") ;;
        -X) mapfile -t COMPREPLY < <(compgen -W "0x00000001 0x00000002 0x00000004 0x00000008 0x00000010
                0x00000020 0x00000100 0x00000200 0x00000400 0x00001000 0x00002000 0x00004000
                0x00010000 0x10000000" -- "$cur") ;;
        # A chip's boot loader: the i.MX one over USB HID, or a serial line.
        -s)
            compopt -o filenames 2>/dev/null
            if [[ $cur == */* ]]; then
                mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            else
                mapfile -t COMPREPLY < <(compgen -W "USB $(compgen -G '/dev/ttyUSB*'; compgen -G '/dev/ttyACM*')" -- "$cur")
            fi
            ;;
        -f)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur"; compgen -f -X '!*.bird' -- "$cur")
            ;;
        -i)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            ;;
        -k)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            ;;
        -u | -l) ;;
        *) mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur") ;;
    esac
}

complete -F _Updater Updater
