#!/bin/sh
# Stands in for the command-line client kiv: records each command with its
# words and the variables the receive tool hands on, and answers as the
# FAKE_* variables say.
{
    printf 'cmd:'
    for word in "$@"; do printf ' [%s]' "$word"; done
    printf '\n'
    printf 'env: pw=[%s] addr=[%s] ini=[%s] pref=[%s]\n' "${KIV_PASSWORD-<unset>}" \
        "${KIV_ADDR-}" "${KIV_INI_FILE-}" "${KIV_PREF_FILE-}"
} >>"$FAKE_KIV_LOG"
case "$1" in
start)
    [ -f "$KIV_PREF_FILE" ] && cat "$KIV_PREF_FILE" >>"$FAKE_KIV_LOG"
    if [ -n "$FAKE_START_FAIL" ]; then
        echo "start refused" >&2
        exit 1
    fi
    echo "host1:4242:127.0.0.1"
    echo "session ready"
    ;;
dcm)
    if [ -z "$FAKE_DCM_OK" ]; then
        echo "kiv: dcm: no change package format is known" >&2
        exit 3
    fi
    echo "received"
    ;;
stop) ;;
*) exit 9 ;;
esac
exit 0
