; The flashmon installer for 64-bit Windows: the program, a Start-menu entry and an uninstaller.
; scripts/build-windows-app.sh makes it:
;   makensis -DVERSION=0.1 -DEXE=build-win-app/bin/flashmon.exe -DOUTFILE=flashmon-setup.exe flashmon.nsi
; Silent: flashmon-setup.exe /S [/D=C:\folder]; uninstall.exe /S.
; A 64-bit installer for a 64-bit program: it needs no 32-bit Windows layer (WOW64).
Target amd64-unicode

!ifndef VERSION
  !error "give the version: -DVERSION=x.y"
!endif
!ifndef EXE
  !error "give the program: -DEXE=path/to/flashmon.exe"
!endif
!ifndef OUTFILE
  !define OUTFILE "flashmon-setup.exe"
!endif

!include "MUI2.nsh"
!include "x64.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\flashmon"
!define MENU_ENTRY "$SMPROGRAMS\Monitoring Program.lnk"

Name "flashmon ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\flashmon"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  ; The program is 64-bit: its registry entries belong in the 64-bit view.
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "flashmon"
  SetOutPath "$INSTDIR"
  File "/oname=flashmon.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ; Started in the user's documents, where the image os.hex.tmp is looked for by default.
  SetOutPath "$DOCUMENTS"
  CreateShortcut "${MENU_ENTRY}" "$INSTDIR\flashmon.exe" "" "$INSTDIR\flashmon.exe" 0 \
    SW_SHOWNORMAL "" "The console of a target board on a serial line, and its boot loader's flash download"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "flashmon (Monitoring Program)"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\flashmon.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Delete "${MENU_ENTRY}"
  Delete "$INSTDIR\flashmon.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
