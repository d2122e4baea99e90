#!/usr/bin/env bash
# Creates the wine prefix that every wine test of one ctest run shares, with the printers and the
# Bluetooth device nodes that the transcripts expect.
#   setup-prefix.sh PREFIX WINE64 WINESERVER
set -euo pipefail
prefix=$1 wine=$2 wineserver=$3
export WINEPREFIX=$prefix WINEDEBUG=-all

bash "$(dirname "$0")/stop-server.sh" "$prefix" "$wineserver"
rm -rf "$prefix"
mkdir -p "$(dirname "$prefix")"
"$wine" wineboot --init >/dev/null 2>&1
"$wineserver" -w
mkdir -p "$prefix/drive_c/jobs"

# UTF-16LE with its terminating NUL, as regedit hex bytes.
utf16hex() { printf '%s' "$1" | iconv -t UTF-16LE | od -An -v -tx1 | tr -s ' \n' ',' | sed 's/^,//; s/,$//'; echo ",00,00"; }

printers='HKEY_LOCAL_MACHINE\System\CurrentControlSet\Control\Print\Printers'
bthenum='HKEY_LOCAL_MACHINE\System\CurrentControlSet\Enum\BTHENUM'
name_key='Properties\{b725f130-47ef-101a-a5f1-02608c9eebac}\000A'
spp='{00001101-0000-1000-8000-00805f9b34fb}_LOCALMFG&0002'

printer() { # printer SUBKEY NAME-OR-EMPTY PORT [ATTRIBUTES-DWORD-HEX]
  printf '[%s\\%s]\n' "$printers" "$1"
  [ -n "$2" ] && printf '"Name"="%s"\n' "$2"
  printf '"Port"="%s"\n"Print Processor"="winprint"\n"Datatype"="RAW"\n' "$3"
  [ $# -ge 4 ] && printf '"Attributes"=dword:%s\n' "$4"
  printf '\n'
}
device_node() { # device_node INSTANCE-PATH CLASSGUID NAME
  device_node_bytes "$1" "$2" "$(utf16hex "$3")"
}
device_node_bytes() { # device_node_bytes INSTANCE-PATH CLASSGUID NAME-AS-HEX-BYTES
  printf '[%s\\%s]\n"ClassGUID"="%s"\n\n' "$bthenum" "$1" "$2"
  printf '[%s\\%s\\%s]\n@=hex(ffff0012):%s\n\n' "$bthenum" "$1" "$name_key" "$3"
}
bluetooth_class='{e0cbf06c-cd8b-4647-bb8a-263b43f0f974}'
ports_class='{4d36e978-e325-11ce-bfc1-08002be10318}'

reg=$prefix/quorvel-test.reg
{
  printf 'REGEDIT4\n\n'
  printer Cocina Cocina 'C:\\jobs\\cocina.prn' 00000000
  printer Grande Grande 'C:\\jobs\\grande.prn'
  printer Vacia Vacia 'C:\\jobs\\vacia.prn'
  printer Barra Barra 'C:\\jobs\\barra.prn' 00000400
  printer SinNombre '' 'C:\\jobs\\sinnombre.prn'
  printer Falla Falla 'C:\\missing\\falla.prn'
  device_node 'Dev_0011223344AA\7&1&0&BluetoothDevice_0011223344AA' "$bluetooth_class" 'MTP-II Cocina'
  device_node "$spp\\8&2&0&0011223344AA_C00000000" "$ports_class" 'Standard Serial over Bluetooth link (COM7)'
  device_node 'Dev_A1B2C3D4E5F6\7&1&0&BluetoothDevice_A1B2C3D4E5F6' "$bluetooth_class" 'Auriculares'
  device_node "$spp\\8&2&0&BBBBBBBBBBBB_C00000000" "$ports_class" 'Standard Serial over Bluetooth link (com9)'
  device_node "$spp\\8&2&0&000000000000_C00000000" "$ports_class" 'Standard Serial over Bluetooth link (COM3)'
  # Names of an odd byte count without a terminating zero: "Caja" and half a unit on a paired
  # device, "AB" and half a unit on an unrelated service node.
  device_node_bytes 'Dev_CCCCCCCCCCCC\7&1&0&BluetoothDevice_CCCCCCCCCCCC' "$bluetooth_class" '43,00,61,00,6a,00,61,00,21'
  device_node_bytes '{0000110b-0000-1000-8000-00805f9b34fb}_LOCALMFG&0002\8&3&0&A1B2C3D4E5F6_C00000000' \
    "$bluetooth_class" '41,00,42,00,43'
} > "$reg"

"$wineserver" -k 2>/dev/null || true
"$wine" regedit /S "$(printf 'Z:%s' "$reg" | tr / '\\')" >/dev/null 2>&1
"$wineserver" -w
echo "wine prefix ready: $prefix"
