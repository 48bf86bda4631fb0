#!/usr/bin/env bash
# Completes command lines of the tool set in a real bash, by the completion
# script's own function with COMP_WORDS and COMP_CWORD set as bash sets them,
# and checks every candidate: options, files, types, and the object names of
# the volume on the line, which arrive quoted and are never evaluated; then
# presses TAB in an interactive bash on a terminal.
# shellcheck disable=SC2016 # names that a shell would expand, on purpose
set -u
script=$1
bin=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PATH=$bin:$PATH
cd "$work" || exit 1
status=0
fail() { echo "FAIL: $*"; status=1; }

# shellcheck source=/dev/null
source "$script" || { echo "FAIL: the script does not load"; exit 1; }

# A volume whose names a shell would expand or split, a movie and a deleted entry.
image='my vol.img'
truncate -s 4M "$image"
volprep -q -y -i "$image" 16 || exit 1
printf x >content
store() { objwrap -f content -t "$1" -n "$2" -o - | volstore -q -i "$image" -f - || fail "storing <$2>"; }
store DATA gone
names=(hello 'hello world' '$(touch PWNED)' '`touch PWNED`' "a'b" 'semi;colon' 'back\slash' 'tab	in')
for n in "${names[@]}"; do store DATA "$n"; done
store Mbuz 'movie clip'
volerase -q -y -i "$image" -m gone || fail "deleting <gone>"

# Completes the words given, the last being the one under the cursor;
# the candidates, one a line, sorted.
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _y8_complete "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
    ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

# expect <candidates, one a line> <words...>
expect() {
    local want=$1 got
    shift
    got=$(complete_words "$@")
    [[ $got == "$want" ]] || { fail "$(printf '%q ' "$@"): got [$got], expected [$want]"; return 1; }
}

quoted() { local n; for n in "$@"; do printf '%q\n' "$n"; done | LC_ALL=C sort; }

# Names: every live one, quoted, from -i of any spelling; the deleted one never.
all=$(quoted "${names[@]}" 'movie clip')
expect "$all" volerase -i "$image" -m ''
expect "$all" volget -i 'my\ vol.img' -m ''
expect "$all" volstore -f x -i "'my vol.img'" -n ''
expect "$(quoted hello 'hello world')" volerase -i "$image" -m hel
expect "$(quoted 'hello world')" volerase -i "$image" -m "'hello w"
expect "$(quoted 'hello world')" volerase -i "$image" -m 'hello\ w'
expect "$(quoted '$(touch PWNED)')" volget -m '$' -i "$image" -m '$('
expect "$(quoted 'movie clip')" volget -i "$image" -m mo
expect "" volerase -i "$image" -m gone
expect "" volerase -m ''
expect "" volerase -i missing.img -m ''
# A program named by its path lists with the volshow beside it.
(PATH=/usr/bin:/bin expect "$(quoted 'movie clip')" "$bin/volerase" -i "$image" -m mo) || status=1
[[ -e PWNED ]] && fail "a name was evaluated"
# Each candidate, put on a command line, is the name itself.
while IFS= read -r candidate; do
    eval "word=$candidate"
    # shellcheck disable=SC2154 # set by the eval
    printf '%s\n' "${names[@]}" 'movie clip' | grep -qxF -- "$word" || fail "candidate $candidate is no name"
done <<<"$all"
[[ -e PWNED ]] && fail "a quoted candidate was evaluated"

# The floppy in drive A: when it is an image file.
Y8_DRIVE_A=$work/$image expect "$(quoted semi\;colon)" flopdrop se
Y8_DRIVE_A=$work/$image expect "" flopdrop hello ''

# Options, types, files and directories.
expect $'--read-data\n--repair' volcheck -i "$image" --r
expect $'--json' volshow --j
expect $'--quiet' volstore --q
expect $'--help\n--offset\n--partition\n--quiet\n--version\n-f\n-i\n-n\n-p\n-q' volstore -
expect $'--help\n--offset\n--partition\n--quiet\n--version\n--yes' volprep --
expect $'--partition' volbuild -o x --pa
# The partitions of a whole-disk image (made by sfdisk, where it is).
sfdisk=$(command -v sfdisk || echo /usr/sbin/sfdisk)
if [[ -x $sfdisk ]]; then
    truncate -s 8M disk.img
    printf 'label: dos\nstart=2048, size=2M, type=83\nstart=6144, type=5\nstart=8192, size=2M, type=83\n' |
        "$sfdisk" -q disk.img || fail "sfdisk"
    volbuild -q -o disk.img --partition 5 content || fail "volbuild into partition 5"
    expect $'1\n5' volshow -i disk.img --partition ''
    expect $'5' volbuild -o disk.img --partition 5
fi
expect $'-u' volmount -u
expect $'Mbuz' objwrap -t M
expect $'DATA\nMbuz\nSYS.\nTEXT' objwrap -f content -t ''
expect $'DATA\nMbuz\nSYS.\nTEXT' volbuild --type ''
expect $'ro\nrw' volmount -i "$image" mnt -o r
mkdir sub
expect "content" objwrap -f cont
expect "$image" volcheck -p x -i my
expect "$image" volshow -i my
expect "sub" volmount -i "$image" s
expect "sub" bootflop s
expect "" objwrap -n ''
expect "" volshow -i "$image" ''
expect "" floplist ''
# A partition: only block devices, and each one is.
while IFS= read -r device; do
    [[ -z $device ]] && continue
    [[ -b $(eval "printf %s $device") ]] || fail "$device is no block device"
done < <(complete_words volstore -p '')
complete_words volshow '' | grep -qv '^/dev/' && fail "volshow's partition: not only devices"

# The same through a terminal: an interactive bash, TAB pressed in the line,
# the completed line run (volerase there a function that shows its
# arguments). Needs python3 for the terminal; left out without it.
if command -v python3 >/dev/null; then
    typed=$(
        SCRIPT=$script python3 - <<'PY'
import os, pty, select, time
pid, fd = pty.fork()
if pid == 0:
    os.execvp("bash", ["bash", "--norc", "--noprofile", "-i"])
# The lines wait in the terminal until bash reads them, one after another.
os.write(fd, b"PS1=; source \"$SCRIPT\"; volerase() { printf 'ARG<%s>\\n' \"$@\"; }\n")
os.write(fd, b"volerase -i my\\ vol.img -m mov\t\n")
os.write(fd, b"volerase -i 'my vol.img' -m \\$\t\n")
os.write(fd, b"exit\n")
# Everything bash shows until it ends (the terminal then fails to read).
out, end = b"", time.time() + 60
while time.time() < end:
    ready, _, _ = select.select([fd], [], [], 0.1)
    if ready:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
os.waitpid(pid, 0)
print(out.decode("utf-8", "replace"))
PY
    )
    [[ $typed == *"ARG<movie clip>"* ]] || fail "TAB in a terminal: [$typed]"
    [[ $typed == *'ARG<$(touch PWNED)>'* ]] || fail "TAB in a terminal, a name to expand: [$typed]"
    [[ -e PWNED ]] && fail "a name completed in a terminal was evaluated"
fi

# Registered for every program, in an interactive bash too.
for program in volprep objwrap volstore volshow volerase volget volcheck volbuild volmount floplist flopput \
    flopdrop bootflop peconv; do
    registered=$(bash --norc --noprofile -i -c "source '$script'; complete -p $program" 2>/dev/null)
    [[ $registered == "complete -F _y8_complete $program" ]] || fail "$program: [$registered]"
done
[[ $status == 0 ]] && echo "all completions as expected"
exit $status
