#!/usr/bin/env bash
# Line and branch coverage of each parser's source file, reached by the fuzz harnesses over
# their inputs: the seeds of fuzz/seeds/make_seeds.py, and also the corpus fuzzing left when
# CORPUS_DIR (one folder per harness, as scripts/fuzz.sh leaves in build/fuzz/corpus) is given.
# The harnesses are built apart, with clang source-based coverage and without sanitizers.
# Usage: scripts/fuzz-coverage.sh [CORPUS_DIR] [BUILD_DIR]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
corpus_dir=${1:-}
build=${2:-$src/build/fuzz-coverage}
profdata=${LLVM_PROFDATA:-llvm-profdata-14}
cov=${LLVM_COV:-llvm-cov-14}

# The parser functions each harness is for, and the files they are in.
declare -A functions=(
  [vireo_image_fuzz]="vireo::isAcceptedFlashHeader vireo::findFlashHeader vireo::findTagValue vireo::readVersionInfo"
  [pci_id_text_fuzz]="vireo::readPciIdText hexTextToU16"
  [controller_info_fuzz]="parseControllerInfo"
  [command_line_fuzz]="CLIParser::*"
  [template_match_fuzz]="ImageFiles::DoesFilenameMatchTemplate"
  [drive_image_fuzz]="sashdd::readDriveImage sashdd::downloadStart sashdd::readDriveIdLogReply"
  [enclosure_firmware_fuzz]="readEnclosureHeader enclosureFileSizeMatches checkEnclosureFile enclosureImageVersion crc32Bzip2"
  [sas_image_fuzz]="sasctrl::readNvdata sasctrl::firmwareVersion sasctrl::biosVersion sasctrl::productDeviceId"
  [device_list_fuzz]="readControllerList readPdList readLdList"
  [device_info_fuzz]="readPdInfo sashdd::readStandardInquiry enclosureSerialFromInquiry sashdd::listsVpdPage sashdd::keptIdCharacters enclosureTpiFromVpd83"
  [pci_location_fuzz]="readPciLocation readDriverVersion"
  [passthrough_reply_fuzz]="readPassThroughReply senseCodeOf sashdd::readDriveIdLogReply"
  [diagnostic_page_fuzz]="diagnosticPageSize enclosureEmmVersions parseBackplaneStatus backplaneVersionText"
  [package_xml_fuzz]="readComponentId isSafeComponentId"
  [ipmi_reply_fuzz]="OEMIPMIRequest judgeDriverStatus"
  [partition_label_fuzz]="partIndexOfLabel"
  [image_manifest_fuzz]="parseSha256Manifest parseTarnConfig judgeGpgvStatus"
)
files="src/Vireo/VireoImage.cpp base/HexText.h src/Common/ControllerInfo.cpp src/Common/CLIParser.cpp
  src/Common/ImageFiles.cpp src/SASHDD/DriveImage.cpp src/SASHDD/DriveIdentity.cpp src/Common/EnclosureFirmware.cpp
  src/SASCtrl/SASImage.cpp src/Common/DeviceRecords.cpp src/Quokka/EnclosurePages.cpp common/source/CopyPlan.cpp
  common/source/IPMIRequest.cpp common/source/KarstPartInfo.cpp src/Common/ImageManifest.cpp
  src/Common/TarnConfig.cpp src/Common/SignatureCheck.cpp"

cmake -S "$src/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DTARN_FUZZ_COVERAGE=ON >/dev/null
cmake --build "$build" >/dev/null
rm -rf "$build/seeds" "$build/profiles"
mkdir -p "$build/profiles"
/usr/bin/python3 "$src/fuzz/seeds/make_seeds.py" "$build/seeds"

echo "inputs: seeds${corpus_dir:+ and $corpus_dir}"
sources=()
for f in $files; do sources+=("$src/$f"); done
for harness in $(cat "$build/harnesses.txt"); do
  inputs=("$build/seeds/$harness")
  [ -n "$corpus_dir" ] && [ -d "$corpus_dir/$harness" ] && inputs+=("$corpus_dir/$harness")
  raw="$build/profiles/$harness.profraw"
  # -runs=0: each input once, no fuzzing.
  LLVM_PROFILE_FILE="$raw" "$build/$harness" -runs=0 -close_fd_mask=3 "${inputs[@]}" >/dev/null 2>&1
  "$profdata" merge -sparse "$raw" -o "$build/profiles/$harness.profdata"
  "$cov" report -show-functions -Xdemangler=c++filt -instr-profile="$build/profiles/$harness.profdata" \
    "$build/$harness" "${sources[@]}" 2>/dev/null |
    /usr/bin/python3 "$src/scripts/fuzz-coverage-table.py" "$harness" ${functions[$harness]:-}
done
