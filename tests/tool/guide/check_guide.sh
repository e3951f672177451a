#!/bin/sh
# plughost guide over the built deliverables and the example patches beside
# them: the page must parse as strict XML, hold every module with every
# scenario it should have and every patch with its plot and a line per
# recorded pin, show the picture of serve's page inline, fetch and run nothing
# and name no address; bad arguments must fail with their exit codes.
# usage: check_guide.sh DIST_DIR WORK_DIR PLUGHOST_COMMAND...
set -u
dist=$1 work=$2
shift 2
rm -rf "$work" && mkdir -p "$work/empty" || exit 1
page="$work/guide.html"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$@" guide "$dist" "$dist"/examples/*.json --out "$page" || fail "plughost guide exited $?"
xmllint --noout "$page" || fail "the page is not well-formed"

count() { xmllint --xpath "count($1)" "$page" 2>/dev/null; }
expect() {  # expect XPATH N
    n=$(count "$1")
    [ "$n" = "$2" ] || fail "$1: $n, expected $2"
}

all="rise-upSET rise-upRESET at-threshold hold same-sample nan"
expect "//section[@data-module-id]" 5
for module in "Ombrel Latch" Kestrine_n pSKestrine_n Ombrel_Latch2 "Kestrine Gate"; do
    section="//section[@data-module-id='$module']"
    expect "$section" 1
    expect "$section/table[@class='pins']/tbody/tr[td]" "$(case $module in Kestrine_n|pSKestrine_n) echo 5;; "Ombrel Latch") echo 3;; *) echo 4;; esac)"
    # The about text keeps its line breaks.
    lines=$(xmllint --xpath "string($section/pre[@class='about'])" "$page" | wc -l)
    [ "$lines" -ge 5 ] || fail "$module: about text has $lines line breaks"
    scenarios=$all
    [ "$module" = "Ombrel Latch" ] || scenarios="$all moving-threshold"
    for scenario in $scenarios; do
        figure="$section//figure[@data-scenario='$scenario']"
        expect "$figure" 1
        expect "$figure/figcaption[string-length(normalize-space()) > 40]" 1
        expect "$figure/*[local-name()='svg']//*[local-name()='path' and @class='signal']" "$(count "$section/table/tbody/tr")"
        expect "//nav//a[@href=concat('#', $figure/@id)]" 1
    done
    expect "$section//figure" "$(echo "$scenarios" | wc -w)"
done

expect "//section[@data-patch]" "$(ls "$dist"/examples/*.json | wc -l)"
for patch in "$dist"/examples/*.json; do
    section="//section[@data-patch='$(basename "$patch")']"
    expect "$section" 1
    expect "$section/p[@class='comment'][string-length() > 40]" 1
    expect "$section/figure/*[local-name()='svg' and @class='plot']" 1
    recorded=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))["record"]))' "$patch")
    expect "$section/ul[@class='pins-did']/li" "$recorded"
    expect "//nav//a[@href=concat('#', $section/@id)]" 1
done
# The one-shot's pulse, as the run gave it: up at each trigger the pulse does not cover, down 4800 frames later.
expect "//section[@data-patch='one-shot.json']/ul/li[starts-with(., 'shot.OUT (output): from 0 V, 16 changes: up at 600, down at 5400, up at 6600, down at 11400,')]" 1

# Self-contained: every link points into the page; nothing is fetched or run.
for target in $(xmllint --xpath "//@href" "$page" | sed -E 's/ href="([^"]*)"/\1\n/g'); do
    case $target in
    "#"*) expect "//*[@id='${target#\#}']" 1 ;;
    *) fail "link to $target" ;;
    esac
done
expect "//script|//link|//iframe|//object|//embed" 0
# The one image is the picture of serve's page the browser tests made, inline.
expect "//*[@src]" 1
expect "//section[@id='serve']/figure/img[starts-with(@src, 'data:image/png;base64,') and string-length(@alt) > 40]" 1
xmllint --xpath "substring-after(//img/@src, 'data:image/png;base64,')" "$page" | base64 -d >"$work/serve.png" ||
    fail "the picture is not base64"
cmp -s "$work/serve.png" "$(dirname "$0")/../../../docs/serve.png" || fail "the picture is not docs/serve.png"
if grep -Eiq '://|url\(|@import' "$page"; then fail "the page names an address"; fi

# Bad arguments: one line on stderr and the stage's exit code.
check_exit() {  # check_exit CODE ARGS...
    code=$1
    shift
    "$@" >/dev/null 2>"$work/stderr"
    got=$?
    [ "$got" = "$code" ] || fail "$* exited $got, expected $code"
    [ "$(wc -l <"$work/stderr")" = 1 ] || fail "$* printed $(wc -l <"$work/stderr") lines on stderr"
}
check_exit 3 "$@" guide "$work/missing.sem" --out "$work/x.html"
check_exit 3 "$@" guide "$work/empty" --out "$work/x.html"
check_exit 10 "$@" guide "$dist" --out "$work/no-such-folder/x.html"
check_exit 2 "$@" guide "$dist"
# A patch that the patch command refuses is refused the same way, and no page is written.
printf '{"modules": {"g": "%s/Kestrine.sem"}, "record": ["g.nope"]}' "$dist" >"$work/unknown-pin.json"
printf '{"modules": {"g": "%s/Kestrine.sem"}, "wires": [' "$dist" >"$work/cut-short.json"
check_exit 7 "$@" guide "$dist" "$work/unknown-pin.json" --out "$work/x.html"
check_exit 2 "$@" guide "$work/cut-short.json" --out "$work/x.html"
# The page may not replace a library a patch names.
cp "$dist/Kestrine.sem" "$work/Kestrine.sem"
printf '{"modules": {"g": "Kestrine.sem"}, "record": ["g.OUT"]}' >"$work/beside.json"
check_exit 2 "$@" guide "$work/beside.json" --out "$work/Kestrine.sem"
cmp -s "$dist/Kestrine.sem" "$work/Kestrine.sem" || fail "guide --out replaced a library a patch reads"
[ ! -e "$work/x.html" ] || fail "a failed run left $work/x.html"

[ $failures -eq 0 ] && echo "guide page: all checks passed"
[ $failures -eq 0 ]
