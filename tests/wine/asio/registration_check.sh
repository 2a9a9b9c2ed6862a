#!/bin/bash
# Registration of Quillasio64.dll by the system's regsvr32, read back with the system's reg:
# the entries it writes, again from the same library, with the class registered to another
# copy of the library, and unregistration, twice.
# Usage: registration_check.sh DLL
set -u
source "$QUILL_WINE_ENV"
dll=$1

class='{A3F0C962-1B7D-4e85-9D2A-70C15E8B3F46}'
class_key="HKEY_CLASSES_ROOT\\CLSID\\$class"
asio_list='HKEY_LOCAL_MACHINE\SOFTWARE\ASIO'
asio_key="$asio_list\\QZ-7K"
server='C:\windows\system32\Quillasio64.dll'
other_copy='D:\elsewhere\Quillasio64.dll'

work=$PWD/asio_registration.files
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1
# The library is installed where registration says it is: in the system directory.
cp "$dll" "$WINEPREFIX/drive_c/windows/system32/Quillasio64.dll"

fail() {
    echo "FAILED: $*"
    exit 1
}

regsvr32() {
    wine_run regsvr32.out regsvr32.err regsvr32 /s "$@" || fail "regsvr32 $* exited with $?"
}

reg() {
    wine_run reg.out reg.err reg "$@" || fail "reg $* exited with $?"
}

# The key's tree as "key PATH" and "value PATH | NAME | TYPE | DATA" lines, or "absent PATH".
tree() {
    if wine_run query.out query.err reg query "$1" /s; then
        tr -d '\r' <query.out | awk -F '    ' '
            /^HKEY_/ { key = $0; print "key " key; next }
            /^    / { print "value " key " | " $2 " | " $3 " | " $4 }'
    else
        echo "absent $1"
    fi
}

# What the registry holds of the driver.
registration() {
    tree "$class_key"
    tree "$asio_key"
}

# expect STEP FILE: the registration is exactly FILE's lines.
expect() {
    registration >"$1.found"
    diff -u "$2" "$1.found" >"$1.diff" || {
        cat "$1.diff"
        fail "$1"
    }
    echo "ok: $1"
}

entries() {
    cat <<END
key $class_key
value $class_key | (Default) | REG_SZ | QZ-7K
key $class_key\\InprocServer32
value $class_key\\InprocServer32 | (Default) | REG_SZ | $1
value $class_key\\InprocServer32 | ThreadingModel | REG_SZ | Apartment
key $asio_key
value $asio_key | CLSID | REG_SZ | $class
value $asio_key | Description | REG_SZ | QZ-7K
END
}
entries "$server" >registered
entries "$other_copy" >registered_to_other_copy
printf 'absent %s\nabsent %s\n' "$class_key" "$asio_key" >unregistered

# Start from a registry without the driver and without an ASIO driver list (the test's own
# prefix holds no other driver), which registration then creates.
wine_run cleanup.out cleanup.err reg delete "$class_key" /f
wine_run cleanup.out cleanup.err reg delete "$asio_list" /f
expect "a clean start" unregistered

regsvr32 'C:\windows\system32\Quillasio64.dll'
expect "registration writes exactly its entries" registered

regsvr32 'C:\windows\system32\Quillasio64.dll'
expect "registering again gives the same entries" registered

# Another copy of the library owns the class; the driver entry has been changed and grown.
reg add "$class_key\\InprocServer32" /ve /d "$other_copy" /f
reg add "$asio_key" /v Description /d stale /f
reg add "$asio_key" /v Left /d over /f
reg add "$asio_key\\Below" /v Left /d over /f
tree "$asio_key" | grep -q "Below | Left | REG_SZ | over" || fail "the driver entry could not be changed"
regsvr32 'C:\windows\system32\Quillasio64.dll'
expect "registration keeps another copy's class and rewrites the driver entry" registered_to_other_copy

regsvr32 /u 'C:\windows\system32\Quillasio64.dll'
expect "unregistration removes the class and the driver entry" unregistered
tree "$asio_list" >list.before
regsvr32 /u 'C:\windows\system32\Quillasio64.dll'
expect "unregistering again changes nothing" unregistered
tree "$asio_list" >list.after
diff -u list.before list.after || fail "unregistering again changed the ASIO driver list"
exit 0
