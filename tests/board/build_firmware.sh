#!/usr/bin/env bash
# Builds an Arduino example sketch for an Uno (ATmega328P at 16 MHz) with avr-gcc against
# Debian's Arduino AVR core, the steps an Arduino build makes, without its Java tools:
#   build_firmware.sh SKETCH.ino CORE_DIR VARIANT_DIR OUT_DIR
# The sketch is built from a copy whose Serial.begin() runs at 115200 baud, the rate Corvane opens
# ports at. Leaves OUT_DIR/firmware.elf.
set -euo pipefail

sketch="$1"
core="$2"
variant="$3"
out="$4"

mcu=atmega328p
defines=(-mmcu="$mcu" -DF_CPU=16000000L -DARDUINO=10819 -DARDUINO_AVR_UNO -DARDUINO_ARCH_AVR)
includes=(-I"$core" -I"$variant")
cflags=(-Os -g -w -ffunction-sections -fdata-sections)

mkdir -p "$out/core"

# The sketch as the Arduino tools turn it into C++: the core's header first, then prototypes of
# its functions, then the sketch itself, here with its baud rate set to 115200.
name="$(basename "$sketch" .ino)"
source="$out/$name.cpp"
{
    echo '#include <Arduino.h>'
    echo 'void setup(); void loop(); void serialEvent();'
    echo "#line 1 \"$sketch\""
    sed -E 's/Serial\.begin\([0-9]+\)/Serial.begin(115200)/' "$sketch"
} >"$source.tmp"
if ! grep -q 'Serial\.begin(115200)' "$source.tmp"; then
    echo "build_firmware.sh: $sketch has no Serial.begin() to set to 115200" >&2
    exit 1
fi
mv "$source.tmp" "$source"

# Debian's avr-gcc 5 declares DECIMAL_DIG in <float.h> for C99 only, but the core's String uses it
# in C++ as well; it is the compiler's own __DECIMAL_DIG__.
cxxflags=(-std=gnu++11 -fpermissive -fno-exceptions -fno-threadsafe-statics
          -DDECIMAL_DIG=__DECIMAL_DIG__)

objects=()
compile() {
    local file="$1" object="$2"
    case "$file" in
        *.c) avr-gcc -c "${cflags[@]}" -std=gnu11 "${defines[@]}" "${includes[@]}" "$file" -o "$object" ;;
        *.cpp) avr-g++ -c "${cflags[@]}" "${cxxflags[@]}" "${defines[@]}" "${includes[@]}" \
            "$file" -o "$object" ;;
        *.S) avr-gcc -c -g -x assembler-with-cpp "${defines[@]}" "${includes[@]}" "$file" -o "$object" ;;
    esac
    objects+=("$object")
}

compile "$source" "$out/$name.o"
for file in "$core"/*.c "$core"/*.cpp "$core"/*.S; do
    [[ -e "$file" ]] || continue
    base="$(basename "$file")"
    compile "$file" "$out/core/$base.o"
done

avr-gcc -mmcu="$mcu" -Os -Wl,--gc-sections -o "$out/firmware.elf.tmp" "${objects[@]}" -lm
mv "$out/firmware.elf.tmp" "$out/firmware.elf"
avr-size "$out/firmware.elf"
