# sed script: makes udev.get_persistent_device_name.sh answer "seckrsupd-LABEL" for a
# volume of the embedded flash store, before its own naming runs.
1a\
# secupd: volumes of the embedded flash store are named by their volume label\
SECUPD_LABEL=`/sbin/vol_id -l /dev/$1 2>/dev/null`\
case "$SECUPD_LABEL" in\
    KRS[0-9][0-9][0-9]|krs[0-9][0-9][0-9]|SECUPD|secupd) echo "seckrsupd-$SECUPD_LABEL"; exit 0 ;;\
esac
