# Instruction counts under callgrind, sourced by the benchmark scripts; they
# set $scratch (a private folder) and $driver (latch_count) or $plughost.

# driver_instructions CLASS LOOP SIGNAL FRAMES CALLS: instructions inside the
# loop's routine over CALLS calls of FRAMES frames by latch_count.
driver_instructions() {
    case $2 in
    module) routine='*processSamples*' ;;
    naive) routine='*naiveProcess*' ;;
    memory) routine='*memoryBoundProcess*' ;;
    esac
    valgrind --tool=callgrind --collect-atstart=no "--toggle-collect=$routine" \
        "--callgrind-out-file=$scratch/out" "$driver" "$1" "$2" "$3" "$4" "$5" 2>/dev/null
    awk '/^summary:/ { print $2; found = 1 } END { if (!found) { print "no count"; exit 1 } }' "$scratch/out"
}

# patch_instructions PATCH OPTION...: the instructions callgrind counts in a
# `plughost patch PATCH OPTION...` run (the tool and its isolated child): in
# all, then inside each routine named in $routines (those whose names contain
# the text, with what they call; by default "processSamples Render::step()",
# the modules' processing and the blocks the host runs), on one line.
# Module calls under callgrind are slow, hence the long timeout.
patch_instructions() {
    rm -f "$scratch"/callgrind.* "$scratch/annotated"
    if ! valgrind --tool=callgrind --trace-children=yes "--callgrind-out-file=$scratch/callgrind.%p" \
        "$plughost" patch "$@" --timeout 600 >/dev/null 2>"$scratch/valgrind.txt"; then
        echo "${0##*/}: plughost under callgrind failed: $(grep -v '^==' "$scratch/valgrind.txt" | head -1)" >&2
        exit 1
    fi
    all=0
    for out in "$scratch"/callgrind.*; do
        all=$((all + $(awk '/^summary:/ { print $2 }' "$out")))
        callgrind_annotate --inclusive=yes --threshold=100 "$out" >>"$scratch/annotated" 2>/dev/null
    done
    counts=$all
    for routine in ${routines:-processSamples Render::step()}; do
        counts="$counts $(awk -v name="$routine" 'index($0, name) { gsub(",", "", $1); n += $1 } END { print n + 0 }' "$scratch/annotated")"
    done
    echo "$counts"
}
