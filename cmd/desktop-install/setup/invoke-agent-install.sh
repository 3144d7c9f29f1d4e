#!/bin/sh
# Runs the service installation of the staged payload and writes its result file:
# {"ok": true|false, "stage": "<stage>", "system_code": <number>}.
set -eu

usage() {
    echo "usage: invoke-agent-install.sh --server-url URL --result-file FILE [--ca-file FILE]" \
        "[--source-state FILE] [--service-update]" >&2
    exit 2
}

server_url=
result_file=
ca_file=
source_state=
service_update=
while [ $# -gt 0 ]; do
    case $1 in
    --server-url) [ $# -ge 2 ] || usage; server_url=$2; shift 2 ;;
    --result-file) [ $# -ge 2 ] || usage; result_file=$2; shift 2 ;;
    --ca-file) [ $# -ge 2 ] || usage; ca_file=$2; shift 2 ;;
    --source-state) [ $# -ge 2 ] || usage; source_state=$2; shift 2 ;;
    --service-update) service_update=1; shift ;;
    *) usage ;;
    esac
done
[ -n "$server_url" ] && [ -n "$result_file" ] || usage

scripts=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd)

# The result is written beside its final name and moved into place, so a reader never sees half.
write_result() {
    printf '{"ok":%s,"stage":"%s","system_code":%s}\n' "$1" "$2" "$3" >"$result_file.tmp"
    mv -f -- "$result_file.tmp" "$result_file"
}

set +e
# The owner is the user who raised the helper (pkexec names them); a service update keeps the
# installed owner.
stage=$(SERVER_URL=$server_url CA_FILE=$ca_file SOURCE_STATE=$source_state \
    SERVICE_UPDATE=$service_update OWNER_UID=${PKEXEC_UID:-} \
    /bin/sh "$scripts/install-agent-service.sh")
status=$?
set -e
if [ "$status" -eq 0 ]; then
    write_result true "" 0
    exit 0
fi
case $stage in
PAYLOAD | OWNER | STOP | COPY | IDENTITY | CONFIG | PERMISSIONS | REGISTER | START) ;;
*) stage=RESULT ;;
esac
write_result false "$stage" "$status"
exit 1
