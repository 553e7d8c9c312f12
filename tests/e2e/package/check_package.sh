#!/usr/bin/env bash
# check_package.sh <x64|x86> <product|evaluation> <package> <programs' folder of that build>
#                  <version> <msi_query.exe>
# Reads a package without installing it: its platform, name and version, the install folder and
# the condition that keeps it under Program Files, the files of its edition, the service and its
# control, the event source, the Group Policy template, how it replaces another product; then
# every file in its cabinet is the build's own, and each program and library is a Windows PE file
# of the platform, stamped with the version, needing only system DLLs.
set -uo pipefail
arch=$1 edition=$2 package=$3 built=$4 version=$5 query=$6
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/wine-env.sh"
wine=${QOR_WINE:-/usr/bin/wine}
source "$(dirname "${BASH_SOURCE[0]}")/../checks.sh"

[ -f "$package" ] || { fail "package $package is missing"; exit 1; }
work="$PWD/contents-$arch-$edition"  # the editions are checked at the same time
rm -rf "$work" && mkdir -p "$work/files"
# Wine's errors of every query go to errors.log beside the contents, for a check that fails.
msi() {
    wine_started "$work/errors.log" "$wine" "$query" "$(winepath -w "$package" 2>/dev/null)" "$@" |
        tr -d '\r'
}
rows() { msi sql "$1" | LC_ALL=C sort; }

if [ "$arch" = x64 ]; then
    platform=x64 program_files=ProgramFiles64Folder component_bits=256 format=pei-x86-64
    objdump=x86_64-w64-mingw32-objdump
else
    platform=Intel program_files=ProgramFilesFolder component_bits=0 format=pei-i386
    objdump=i686-w64-mingw32-objdump
fi
# Without them every check of a program below would look at nothing.
for tool in "$objdump" strings; do
    command -v "$tool" >/dev/null || { fail "$tool is missing: the programs cannot be read"; exit 1; }
done

check "platform $platform" test "$(msi platform)" = "$platform"
check "product version $version" test "$(rows "SELECT \`Value\` FROM \`Property\` \
    WHERE \`Property\` = 'ProductVersion'")" = "$version"
check "installed under [$program_files]Qor\\OAScanner" test "$(rows "SELECT \`Directory\`, \
    \`Directory_Parent\`, \`DefaultDir\` FROM \`Directory\` WHERE \`Directory\` <> 'TARGETDIR'")" \
    = "$(printf '%s\n' "INSTALLDIR	QorFolder	OAScanner" "QorFolder	$program_files	Qor" \
        "$program_files	TARGETDIR	." "PolicyDefinitions	INSTALLDIR	PolicyDefinitions" \
        "PolicyDefinitionsEnUs	PolicyDefinitions	en-US" | LC_ALL=C sort)"

if [ "$edition" = evaluation ]; then
    product_name="QorOAScanner Evaluation"
    names=(ResidentScanSvc.exe msg_defs.dll QORFLT.DLL SCAN.DLL qorscan.db qorctl.exe)
else
    product_name=QorOAScanner
    names=(ResidentScanSvc.exe msg_defs.dll qorctl.exe)
fi
check "product name $product_name" test "$(rows "SELECT \`Value\` FROM \`Property\` \
    WHERE \`Property\` = 'ProductName'")" = "$product_name"
# The service runs as LocalSystem from INSTALLDIR: a folder users can change is refused. The
# others refuse a downgrade, and an install over the other platform's package (found by its
# service's program), whose removal would delete the service this one set up.
in_program_files='Installed OR NOT INSTALLDIR OR ((INSTALLDIR ~<< ProgramFilesFolder OR (ProgramFiles64Folder AND INSTALLDIR ~<< ProgramFiles64Folder)) AND NOT INSTALLDIR >< "..")'
if [ "$arch" = x64 ]; then
    other_platform='Installed OR NOT QOR_SERVICE_IMAGE OR NOT QOR_SERVICE_IMAGE ~>< ProgramFilesFolder'
else
    other_platform='Installed OR NOT QOR_SERVICE_IMAGE OR NOT ProgramFiles64Folder OR NOT QOR_SERVICE_IMAGE ~>< ProgramFiles64Folder'
fi
check "INSTALLDIR only under Program Files, without \"..\"; no downgrade; not over the other platform" \
    test "$(rows "SELECT \`Condition\` FROM \`LaunchCondition\`")" = "$(printf '%s\n' \
        "$in_program_files" 'NOT WIX_DOWNGRADE_DETECTED' "$other_platform" | LC_ALL=C sort)"
check "the installed service's program looked up" test "$(rows "SELECT \`AppSearch\`.\`Property\`, \
    \`RegLocator\`.\`Root\`, \`RegLocator\`.\`Key\`, \`RegLocator\`.\`Name\` FROM \`AppSearch\`, \
    \`RegLocator\` WHERE \`AppSearch\`.\`Signature_\` = \`RegLocator\`.\`Signature_\`")" = \
    "QOR_SERVICE_IMAGE	2	SYSTEM\\CurrentControlSet\\Services\\QorOAScanner	ImagePath"
# The Group Policy template, in both editions, laid out as the central store holds it.
policy_files=(QorOAScanner.admx QorOAScanner.adml)
names+=("${policy_files[@]}")
folder_of() {
    case $1 in
        *.admx) echo PolicyDefinitions ;;
        *.adml) echo PolicyDefinitionsEnUs ;;
        *) echo INSTALLDIR ;;
    esac
}
expected_files=$(for f in "${names[@]}"; do printf '%s\t%s\t%s\t%s\n' "$f" "$f" \
    "$(folder_of "$f")" "$component_bits"; done | LC_ALL=C sort)
check "the edition's ${#names[@]} files, each its own component in its folder, of the platform" \
    test "$(rows "SELECT \`File\`.\`File\`, \`File\`.\`FileName\`, \`Component\`.\`Directory_\`, \
        \`Component\`.\`Attributes\` FROM \`File\`, \`Component\` \
        WHERE \`File\`.\`Component_\` = \`Component\`.\`Component\`")" = "$expected_files"

# What "ResidentScanSvc.exe install" gives the service: own process (16), automatic start (2),
# normal error control (1), the local system account, no arguments or dependencies.
check "service created as install creates it, with the service program" \
    test "$(rows "SELECT \`Name\`, \`DisplayName\`, \`ServiceType\`, \`StartType\`, \
        \`ErrorControl\`, \`StartName\`, \`Password\`, \`Arguments\`, \`Dependencies\`, \
        \`Component_\` FROM \`ServiceInstall\`")" \
    = "QorOAScanner	QorOAScanner	16	2	1	LocalSystem				Service"
# 163: started at install, stopped at install and uninstall, deleted at uninstall; waited for.
# The evaluation's stand-ins, when they go and the service stays (the product replaces this
# edition), stop it (32: stopped at uninstall), so it never runs on removed stand-ins.
controls="QorOAScanner	163	1	Service"
[ "$edition" = evaluation ] && controls=$(printf '%s\n' "$controls" "QorOAScanner	32	1	Filter" |
    LC_ALL=C sort)
check "service started at install, stopped before files change, removed at uninstall" \
    test "$(rows "SELECT \`Name\`, \`Event\`, \`Wait\`, \`Component_\` FROM \`ServiceControl\`")" \
    = "$controls"
source_key='SYSTEM\CurrentControlSet\Services\EventLog\Application\QorOAScanner'
check "event source: message file beside the programs, types 7, in HKLM" \
    test "$(rows "SELECT \`Root\`, \`Key\`, \`Name\`, \`Value\`, \`Component_\` FROM \`Registry\`")" \
    = "$(printf '2\t%s\\\t%s\tMessages\n' "$source_key" "EventMessageFile	[#msg_defs.dll]" \
        "$source_key" "TypesSupported	#7" | LC_ALL=C sort)"
check "no other registry, files or actions of its own" test -z "$(for table in RemoveFile \
    CustomAction IniFile Environment MoveFile DuplicateFile; do msi sql "SELECT * FROM \`$table\`"; \
    done)"
# 256: from 0.0.0 up to the next patch version, excluded, so the same version (the other
# edition, a rebuilt package) is replaced too; 2: a higher version is only detected, for the
# refusal.
next_version=${version%.*}.$((${version##*.} + 1))
check "replaces every lower version and the same one, refuses a downgrade" test "$(rows "SELECT \
    \`VersionMin\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\` FROM \`Upgrade\`")" = \
    "$(printf '%s\n' "0.0.0	$next_version	256	WIX_UPGRADE_DETECTED" \
        "$version		2	WIX_DOWNGRADE_DETECTED" | LC_ALL=C sort)"
# The old product goes once the new one's components are in place, so the components both hold
# (the service) are never removed: deleting the service would delete its key with the
# administrator's settings. Before the new product is registered: Wine's installer, removing the
# old one, deletes the registration of their upgrade code.
sequence=$(msi sql "SELECT \`Action\`, \`Sequence\` FROM \`InstallExecuteSequence\`")
at() { awk -v a="$1" '$1 == a {print $2}' <<<"$sequence"; }
check "the new product's services and files are in place (InstallExecute) before the old one goes" \
    test "$(at StartServices)" -lt "$(at InstallExecute)" -a \
    "$(at InstallExecute)" -lt "$(at RemoveExistingProducts)"
check "the old product goes before the new one is registered" \
    test "$(at RemoveExistingProducts)" -lt "$(at RegisterProduct)" -a \
    "$(at RemoveExistingProducts)" -lt "$(at PublishProduct)"
check "service stopped before files are removed or installed" \
    test "$(at StopServices)" -lt "$(at RemoveFiles)"

cabinet="$work/files.cab"
msi stream QorOAScanner.cab "$(winepath -w "$cabinet" 2>/dev/null)"
(cd "$work/files" && "$wine" extrac32 /E /L . "$(winepath -w "$cabinet" 2>/dev/null)" \
    >/dev/null 2>&1)
check "cabinet holds the ${#names[@]} files" test "$(ls "$work/files" | LC_ALL=C sort)" \
    = "$(printf '%s\n' "${names[@]}" | LC_ALL=C sort)"
# Only system libraries; the filter library and the engine are loaded at run time by the service.
system_dlls='^(kernel32|advapi32|user32|msvcrt|bcrypt|ws2_32|crypt32|shlwapi|version)\.dll$'
for f in "${names[@]}"; do
    file="$work/files/$f"
    check "$f is the build's own" cmp -s "$file" "$built/$f"
    case $f in qorscan.db | *.admx | *.adml) continue ;; esac
    check "$f is a $format program or library" \
        grep -q "file format $format" <(${objdump} -f "$file" 2>/dev/null)
    imports=$(${objdump} -p "$file" 2>/dev/null | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z')
    check "$f imports system libraries only ($(echo $imports))" \
        test -z "$(grep -v -E "$system_dlls" <<<"$imports")"
    check "$f carries version $version" grep -qxF "$version" <(strings -el "$file")
done
check "the service imports the event log, service and registry functions" \
    grep -q -i -x 'advapi32.dll' <(${objdump} -p "$work/files/ResidentScanSvc.exe" |
        sed -n 's/^\tDLL Name: //p')

if [ "$failures" -gt 0 ] && [ -s "$work/errors.log" ]; then
    echo "Wine's errors of the queries ($work/errors.log), the last 20 lines:"
    tail -n 20 "$work/errors.log"
fi
exit $((failures > 0))
