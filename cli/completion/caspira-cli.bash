# bash completion for caspira-cli                                      -*- shell-script -*-
#
# Installed as /usr/share/bash-completion/completions/caspira-cli, where bash-completion loads
# it the first time caspira-cli is completed; it also works sourced by hand in a shell
# without bash-completion (the helpers below are used only when they are there).
#
# What caspira-cli accepts is defined in cli/cli_app.cpp (the options before the subcommand)
# and cli/commands/*.cpp (each subcommand). When an option is added there, add it here too:
# tests/cli/completion_test.sh fails when the program's --help shows an option this file
# does not offer.
#
# bash-completion sources this file from inside a function, so anything declared at the top
# level would be local to that function and gone before the first completion: everything
# lives inside the functions below, and the tables are case statements, not global arrays.

# The kernel names of the SCSI disks, or their /dev paths when the word typed starts with a
# slash. Only directory listings are read: completion runs at every Tab, and opening a disk
# (or asking it anything) could wake it, block on a busy USB bridge, or need rights the user
# lacks. Partitions (sdb1) are left out: an enclosure is named by its whole disk.
# _CASPIRA_CLI_ROOT moves the two directories under another one, for the test's fixture.
_caspira_cli_devices() {
    local root=${_CASPIRA_CLI_ROOT-} path name names=" "
    for path in "$root"/sys/block/sd* "$root"/dev/sd*; do
        [[ -e $path ]] || continue
        name=${path##*/}
        [[ $name =~ ^sd[a-z]+$ ]] || continue
        [[ $names == *" $name "* ]] || names+="$name "
    done
    if [[ ${cur-} == /* ]]; then
        local paths=() n
        for n in $names; do paths+=("/dev/$n"); done
        mapfile -t COMPREPLY < <(compgen -W "${paths[*]}" -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -W "$names" -- "${cur-}")
    fi
}

# Files (with directories, to walk into) or, with -d, directories only. compopt tells readline
# these are file names: it then appends the slash to a directory and quotes spaces.
_caspira_cli_files() {
    if declare -F _filedir >/dev/null; then
        _filedir "$@"
        return
    fi
    if [[ ${1-} == -d ]]; then
        mapfile -t COMPREPLY < <(compgen -d -- "${cur-}")
    else
        mapfile -t COMPREPLY < <(compgen -f -- "${cur-}")
    fi
    ((${#COMPREPLY[@]} == 0)) || compopt -o filenames 2>/dev/null
    return 0
}

# monitor --events takes a comma-separated list of event kinds: complete the last element,
# keep what was typed before it, and do not offer a kind already in the list. No space is
# added, so that a comma and the next kind can follow.
_caspira_cli_event_kinds() {
    local kinds="disk-failed device-lost disk-removed bad-sector disk-inserted disk-initialized
        rebuild-done scan-done scan-aborted activity-ended rebuild-progress scan-progress"
    local typed=${cur%"${cur##*,}"} last=${cur##*,} kind offered=()
    for kind in $kinds; do
        [[ ,$typed == *,"$kind",* ]] && continue
        [[ $kind == "$last"* ]] && offered+=("$typed$kind")
    done
    COMPREPLY=("${offered[@]}")
    compopt -o nospace 2>/dev/null
}

_caspira_cli() {
    local cur prev words cword split=false
    if declare -F _init_completion >/dev/null; then
        # -s: "--buzzer=o" arrives as one word, then cur=o and prev=--buzzer.
        _init_completion -s || return
    else
        # Without bash-completion, readline has already cut "--buzzer=o" into "--buzzer" "="
        # "o" ('=' is in COMP_WORDBREAKS). Join them back, or "=" and "o" would be counted as
        # positional arguments (a DEVICE, a port) and the value would not be completed.
        local i w join=false
        words=()
        for i in "${!COMP_WORDS[@]}"; do
            w=${COMP_WORDS[i]}
            # $2 is the current word up to the cursor; after a bare "=" it is empty.
            ((i == COMP_CWORD)) && [[ $w != "=" ]] && w=${2-$w}
            if $join; then
                words[${#words[@]} - 1]+=$w
                join=false
            elif [[ $w == "=" && ${#words[@]} -gt 0 && ${words[${#words[@]} - 1]} == --* ]]; then
                words[${#words[@]} - 1]+="="
                join=true
            else
                words+=("$w")
            fi
            ((i == COMP_CWORD)) && cword=$((${#words[@]} - 1))
        done
        cur=${words[cword]}
        prev=${words[cword - 1]}
        if [[ $cur == --?*=* ]]; then
            prev=${cur%%=*}
            cur=${cur#*=}
            split=true
        fi
    fi
    COMPREPLY=()

    # The subcommand is the first word that is neither an option before it nor such an
    # option's value; the options before it are the program's own (cli/cli_app.cpp).
    local globals="--help --version --scenario --speed --state-dir"
    local sub="" subword=0 j
    for ((j = 1; j < cword; j++)); do
        case ${words[j]} in
            --scenario | --speed | --state-dir) j=$((j + 1)) ;;
            -*) ;;
            *)
                sub=${words[j]}
                subword=$j
                break
                ;;
        esac
    done

    if [[ -z $sub ]]; then
        case $prev in
            --scenario) _caspira_cli_files ;;
            --state-dir) _caspira_cli_files -d ;;
            --speed) ;;
            *)
                if [[ $split == false && $cur != -* ]]; then
                    mapfile -t COMPREPLY < <(compgen -W "list status check monitor set scan upgrade
                        read-flash history grant-access revoke-access" -- "$cur")
                elif [[ $split == false ]]; then
                    mapfile -t COMPREPLY < <(compgen -W "$globals" -- "$cur")
                fi
                ;;
        esac
        return
    fi

    # Each subcommand: its flags, its options that take a value (the next word, or after
    # '='), and what its positional arguments are, in order. An option's value must not be
    # counted as a positional argument, or "scan --first 10 sdb P0 <Tab>" would offer ports.
    local flags valued positionals
    case $sub in
        list) flags="--help --json" valued="" positionals="" ;;
        status) flags="--help --json" valued="--format" positionals="device" ;;
        monitor)
            flags="--help --test --notify --oneshot"
            valued="--interval --program --events --textfile --mail --log-dir --run-for"
            positionals=""
            ;;
        set) flags="--help" valued="--buzzer --auto-scan" positionals="device" ;;
        scan) flags="--help --yes" valued="--first --last" positionals="device port action" ;;
        upgrade) flags="--help --yes --full --recover" valued="" positionals="device file" ;;
        read-flash) flags="--help" valued="" positionals="device file" ;;
        history) flags="--help --json" valued="" positionals="" ;;
        grant-access | revoke-access) flags="--help" valued="" positionals="device" ;;
        check)
            flags="--help"
            valued="--expect --warning-bad-sectors --critical-bad-sectors --rebuild --scan"
            positionals="device"
            ;;
        *) return ;;
    esac

    if [[ $split == true || " $valued " == *" $prev "* ]]; then
        case $sub:$prev in
            status:--format) mapfile -t COMPREPLY < <(compgen -W "text json prometheus" -- "$cur") ;;
            set:--buzzer | set:--auto-scan) mapfile -t COMPREPLY < <(compgen -W "on off" -- "$cur") ;;
            check:--rebuild | check:--scan) mapfile -t COMPREPLY < <(compgen -W "ok warning critical" -- "$cur") ;;
            monitor:--program | monitor:--textfile) _caspira_cli_files ;;
            monitor:--log-dir) _caspira_cli_files -d ;;
            monitor:--events) _caspira_cli_event_kinds ;;
            # Numbers (--interval, --first, --expect, ...): nothing to offer,
            # and neither files nor options, which would only be wrong there.
        esac
        return
    fi

    # Which positional argument the cursor is on. After "--" every word is one.
    local count=0 options_end=false
    for ((j = subword + 1; j < cword; j++)); do
        if [[ $options_end == false && ${words[j]} == -- ]]; then
            options_end=true
        elif [[ $options_end == false && ${words[j]} == -* ]]; then
            [[ ${words[j]} != *=* && " $valued " == *" ${words[j]} "* ]] && j=$((j + 1))
        else
            count=$((count + 1))
        fi
    done

    if [[ $options_end == false && $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$flags $valued" -- "$cur")
        return
    fi
    local kinds
    read -ra kinds <<<"$positionals"
    case ${kinds[count]-} in
        device) _caspira_cli_devices ;;
        port) mapfile -t COMPREPLY < <(compgen -W "P0 P1" -- "$cur") ;;
        action) mapfile -t COMPREPLY < <(compgen -W "start stop" -- "$cur") ;;
        file) _caspira_cli_files ;;
        # Every positional argument given: only options can follow.
        *) [[ $options_end == true ]] || mapfile -t COMPREPLY < <(compgen -W "$flags $valued" -- "$cur") ;;
    esac
    return 0
} &&
    complete -F _caspira_cli caspira-cli

# ex: filetype=sh
