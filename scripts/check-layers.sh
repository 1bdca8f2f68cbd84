#!/usr/bin/env bash
# Fails when an include crosses the layers the other way: platform sits under everything, kit
# over platform, the helper and the application each over kit and platform and never over each
# other, and the stand-in peers over kit and platform. Benchmarks and fuzzers may reach anything.
# Test code may use the test support of a neighbouring layer (the application's tests run the
# real helper), but not its product headers. Inside the helper, helper/common holds the leaves the
# other folders share, so it includes no other folder of the helper.
set -euo pipefail
cd "$(dirname "$0")/.."

grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z]+/' platform kit helper app peers \
    --include='*.cpp' --include='*.h' |
awk '
BEGIN {
    allowed["platform"] = " platform "
    allowed["kit"] = " kit platform "
    allowed["helper"] = " helper kit platform "
    allowed["app"] = " app kit platform "
    allowed["peers"] = " peers kit platform "
}
{
    file = $0; sub(/:.*/, "", file)
    layer = file; sub(/\/.*/, "", layer)
    target = $0; sub(/^[^"]*"/, "", target); sub(/\/.*/, "", target)
    testSupport = file ~ /(Test|TestSupport)\.(cpp|h)$/ && $0 ~ /TestSupport\.h"/
    if (file ~ /^helper\/common\// && target == "helper" && $0 !~ /"helper\/common\// && !testSupport) {
        print $0 ": helper/common may not include another folder of the helper" > "/dev/stderr"
        violations++
        next
    }
    if (index(allowed[layer], " " target " ")) next
    if (testSupport && target != "peers") next
    print $0 ": " layer " may not include " target > "/dev/stderr"
    violations++
}
END {
    if (violations) {
        print "check-layers: " violations " include(s) against the layering" > "/dev/stderr"
        exit 1
    }
    print "check-layers: every include follows the layering"
}'
