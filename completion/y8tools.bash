# Bash completion for the Y8_FS tool set: one function for every program,
# which chooses by the program's name. Installed once under each program's
# name, where bash-completion looks for it on first use; it needs nothing of
# bash-completion's own and may also be sourced by hand.
#
# Object names are stored bytes and never trusted: they are read from
# volshow's listing line by line, matched as plain strings and offered
# quoted by printf %q, and no word of them, nor of the command line, is
# ever evaluated (compgen -W would expand them).

# The word as the shell would pass it, for the usual ways of typing it:
# quotes removed, backslash escapes undone, a leading ~/ made $HOME/.
# Nothing in it is expanded. Sets _y8_word.
_y8_dequote() {
    local word=$1 out='' quote='' c i
    for ((i = 0; i < ${#word}; i++)); do
        c=${word:i:1}
        if [[ -n $quote ]]; then
            if [[ $c == "$quote" ]]; then
                quote=
            elif [[ $quote == '"' && $c == "\\" && $((i + 1)) -lt ${#word} ]]; then
                ((i++))
                out+=${word:i:1}
            else
                out+=$c
            fi
        elif [[ $c == "'" || $c == '"' ]]; then
            quote=$c
        elif [[ $c == "\\" && $((i + 1)) -lt ${#word} ]]; then
            ((i++))
            out+=${word:i:1}
        else
            out+=$c
        fi
    done
    # shellcheck disable=SC2088 # the tilde typed, not expanded
    [[ $word == '~/'* ]] && out=$HOME/${out:2}
    _y8_word=$out
}

# Adds to COMPREPLY each of the words after the first that begins with the
# (dequoted) word being completed, quoted for the command line.
_y8_offer() {
    local cur=$1 word quoted
    shift
    _y8_dequote "$cur"
    for word in "$@"; do
        if [[ $word == "$_y8_word"* ]]; then
            printf -v quoted '%q' "$word"
            COMPREPLY+=("$quoted")
        fi
    done
}

# The paths that begin with the word: of files with -f, of directories
# with -d. The shell quotes them as file names.
_y8_paths() {
    compopt -o filenames 2>/dev/null
    _y8_dequote "$2"
    mapfile -t -O "${#COMPREPLY[@]}" COMPREPLY < <(compgen "$1" -- "$_y8_word")
}

_y8_files() { _y8_paths -f "$1"; }

_y8_directories() { _y8_paths -d "$1"; }

# The disk partitions (and loop devices) the kernel lists, and the floppy
# drives: the block devices a partition program takes.
_y8_devices() {
    local devices=() major name
    while read -r major _ _ name; do
        [[ $major =~ ^[0-9]+$ && -b /dev/$name ]] && devices+=("/dev/$name")
    done </proc/partitions 2>/dev/null
    for name in /dev/fd0 /dev/fd1; do
        [[ -b $name ]] && devices+=("$name")
    done
    _y8_offer "$1" "${devices[@]}"
}

# The names of the live objects in the volume given by the listing's
# arguments ("-i <image>" or "<partition>"), one array element each; a
# name with a line end in it cannot be told from the listing and is left
# out. Sets _y8_names.
_y8_volume_names() {
    _y8_names=()
    local line name LC_ALL=C  # a name's bytes need not be characters
    local plain='^#[0-9]+: (.*)\. Type <.{0,4}>\. [0-9]+ sectors\.$'
    local movie='^#[0-9]+: (.*)\. [0-9]+ frames\. [0-9]+ sectors, starting at [0-9]+\. Created .*\.$'
    while IFS= read -r line; do
        if [[ $line =~ $plain || $line =~ $movie ]]; then
            name=${BASH_REMATCH[1]}
            _y8_names+=("$name")
        fi
    done < <(LC_ALL=C "$_y8_volshow" "$@" 2>/dev/null </dev/null)
}

# The volume named on the command line by -p or -i (with --partition or
# --offset), as volshow's arguments; nothing when there is none. Sets
# _y8_volume.
_y8_volume_on_line() {
    _y8_volume=()
    local i window=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -i)
                _y8_dequote "${COMP_WORDS[i + 1]}"
                _y8_volume=(-i "$_y8_word")
                ;;
            -p)
                _y8_dequote "${COMP_WORDS[i + 1]}"
                _y8_volume=("$_y8_word")
                ;;
            --partition | --offset)
                _y8_dequote "${COMP_WORDS[i + 1]}"
                window=("${COMP_WORDS[i]}" "$_y8_word")
                ;;
        esac
    done
    ((${#_y8_volume[@]} == 2)) && _y8_volume+=("${window[@]}")
}

# The numbers of the partitions of the image named by -i (or volbuild's
# -o), as volshow lists them when the image holds a table and no volume:
# those with a Y8_FS volume first, then the others but an extended one.
_y8_partition_numbers() {
    local i image= line numbers=() others=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == -i || ($2 == volbuild && ${COMP_WORDS[i]} == -o) ]]; then
            _y8_dequote "${COMP_WORDS[i + 1]}"
            image=$_y8_word
        fi
    done
    [[ -f $image ]] || return
    local listed='^  partition ([0-9]+): start [0-9]+, [0-9]+ bytes, type [^ ]+(.*)$'
    while IFS= read -r line; do
        [[ $line =~ $listed ]] || continue
        case ${BASH_REMATCH[2]} in
            *'Y8_FS'*) numbers+=("${BASH_REMATCH[1]}") ;;
            ' (extended)') ;;
            *) others+=("${BASH_REMATCH[1]}") ;;
        esac
    done < <(LC_ALL=C "$_y8_volshow" -i "$image" 2>&1 >/dev/null </dev/null)
    _y8_offer "$1" "${numbers[@]}" "${others[@]}"
}

_y8_object_names() {
    _y8_volume_on_line
    ((${#_y8_volume[@]} == 0)) && return
    _y8_volume_names "${_y8_volume[@]}"
    _y8_offer "$1" "${_y8_names[@]}"
}

# The number of words before the one being completed that are neither
# options nor their arguments, for the programs with positional arguments.
# `$1` lists the options that take an argument.
_y8_positionals_before() {
    local with_argument=" $1 " i count=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ $with_argument == *" ${COMP_WORDS[i]} "* ]]; then
            ((i++))
        elif [[ ${COMP_WORDS[i]} != -* ]]; then
            ((count++))
        fi
    done
    _y8_count=$count
}

_y8_types='DATA SYS. TEXT Mbuz'

# The volshow beside the program completed when it is named by a path
# (./build/bin/volerase), else the one on PATH. Sets _y8_volshow.
_y8_find_volshow() {
    _y8_dequote "$1"
    _y8_volshow=volshow
    [[ $_y8_word == */* && -x ${_y8_word%/*}/volshow ]] && _y8_volshow=${_y8_word%/*}/volshow
}

_y8_complete() {
    COMPREPLY=()
    _y8_find_volshow "${COMP_WORDS[0]}"
    local program=${1##*/} cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local options
    case $program in
        volprep) options='-y --yes -q --quiet -i -p' ;;
        objwrap) options='-f -t -o -n' ;;
        volstore) options='-p -i -f -n -q --quiet' ;;
        volshow) options='--json -i -p' ;;
        volerase) options='-p -i -m -y --yes -q --quiet' ;;
        volcompact) options='-p -i -n --dry-run -y --yes -q --quiet' ;;
        volresize) options='-p -i --max --size --min --slots -q --quiet' ;;
        volget) options='-p -i -m -o --object --all --force' ;;
        volcheck) options='-p -i -q -v -y --json --read-data --repair' ;;
        volbuild)
            options='-o --output -q --quiet --size --slots --sys16 --sys32 --type --manifest --objects --free'
            options+=' --force --floppy --boot'
            ;;
        volmount) options='-p -i -o -u -f -d -s' ;;
        floplist | flopput | flopdrop | bootflop | peconv) options= ;;
        *) return 0 ;;
    esac
    # A part of a whole-disk image, for every program that takes an image.
    [[ $program == vol* ]] && options+=' --partition --offset'
    options+=' --help --version'

    # The argument of the option before.
    case $program:$prev in
        *:-i | objwrap:-f | volstore:-f | objwrap:-o | volget:-o | volbuild:-o | volbuild:--output | \
            volbuild:--sys16 | volbuild:--sys32 | volbuild:--manifest)
            _y8_files "$cur"
            return 0
            ;;
        volbuild:--boot | volmount:-u)
            _y8_directories "$cur"
            return 0
            ;;
        *:-p)
            _y8_devices "$cur"
            return 0
            ;;
        objwrap:-t | volbuild:--type)
            # shellcheck disable=SC2086 # the types are this file's own words
            _y8_offer "$cur" $_y8_types
            return 0
            ;;
        volstore:-n | volerase:-m | volget:-m)
            _y8_object_names "$cur"
            return 0
            ;;
        volmount:-o)
            _y8_offer "$cur" ro rw uid= gid= type=
            [[ ${#COMPREPLY[@]} -gt 0 ]] && compopt -o nospace 2>/dev/null
            return 0
            ;;
        vol*:--partition)
            _y8_partition_numbers "$cur" "$program"
            return 0
            ;;
        objwrap:-n | volbuild:--size | volbuild:--slots | volbuild:--free | volresize:--size | volresize:--slots | vol*:--offset)
            return 0
            ;;
    esac
    if [[ $cur == -* ]]; then
        # shellcheck disable=SC2086 # the options are this file's own words
        _y8_offer "$cur" $options
        return 0
    fi
    case $program in
        volprep | volshow)
            # The partition first, unless -i or -p named the volume.
            _y8_volume_on_line
            _y8_positionals_before '-i -p --partition --offset'
            ((${#_y8_volume[@]} == 0 && _y8_count == 0)) && _y8_devices "$cur"
            ;;
        volbuild | peconv)
            _y8_files "$cur"
            ;;
        volmount)
            _y8_directories "$cur"
            ;;
        bootflop)
            _y8_directories "$cur"
            ;;
        flopput)
            _y8_positionals_before ''
            ((_y8_count == 0)) && _y8_files "$cur"
            ;;
        flopdrop)
            # The floppy in drive A:, when it is an image file.
            _y8_positionals_before ''
            if ((_y8_count == 0)) && [[ -f ${Y8_DRIVE_A-} ]]; then
                _y8_volume_names -i "$Y8_DRIVE_A"
                _y8_offer "$cur" "${_y8_names[@]}"
            fi
            ;;
    esac
    return 0
}

complete -F _y8_complete volprep objwrap volstore volshow volerase volcompact volresize volget volcheck volbuild volmount \
    floplist flopput flopdrop bootflop peconv
