; The flashmon installer for 64-bit Windows: the program, its licence and the notices of what
; is linked into it, a Start-menu entry and an uninstaller. scripts/build-windows-app.sh makes it:
;   makensis -DVERSION=0.1 -DEXE=build-win-app/bin/flashmon.exe -DNOTICES=build-win-app/notices \
;     -DOUTFILE=flashmon-setup.exe flashmon.nsi
; NOTICES is a folder holding COPYING.txt, NOTICES.txt and licenses/*.txt.
; Silent: flashmon-setup.exe /S [/D=C:\folder]; uninstall.exe /S.
; A 64-bit installer for a 64-bit program: it needs no 32-bit Windows layer (WOW64).
Target amd64-unicode

!ifndef VERSION
  !error "give the version: -DVERSION=x.y"
!endif
!ifndef EXE
  !error "give the program: -DEXE=path/to/flashmon.exe"
!endif
!ifndef NOTICES
  !error "give the licence texts: -DNOTICES=path/to/folder"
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

; The GPL asks for no consent to use the program: the page informs, its button goes on.
!define MUI_LICENSEPAGE_TEXT_TOP "flashmon is free software, licensed under the GNU General Public License:"
!define MUI_LICENSEPAGE_TEXT_BOTTOM "You need not accept this licence to use flashmon. It says what you may do when you copy or change it. NOTICES.txt, installed beside the program, names the libraries linked into it, their licences, and how to get the source of this build."
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!insertmacro MUI_PAGE_LICENSE "${NOTICES}/COPYING.txt"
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
  File "${NOTICES}/COPYING.txt"
  File "${NOTICES}/NOTICES.txt"
  SetOutPath "$INSTDIR\licenses"
  File "${NOTICES}/licenses/*.txt"
  SetOutPath "$INSTDIR"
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
  Delete "$INSTDIR\COPYING.txt"
  Delete "$INSTDIR\NOTICES.txt"
  Delete "$INSTDIR\licenses\*.txt"
  RMDir "$INSTDIR\licenses"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
