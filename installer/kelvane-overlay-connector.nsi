; The per-user installer of the Windows program: no administrator rights,
; installs under the user's local programs folder, offers to start the
; program when done (a silent update starts it again when it ended a running
; copy, so the program keeps running).
; The build passes VERSION, APP_NAME, EXE (the program to pack), ICON and
; OUTFILE with -D (see src/platform/windows/sources.cmake); the build's other
; values are in build-values.nsh beside EXE (see CMakeLists.txt).
;
; Signed when KELVANE_SIGN_CERT names a certificate (see below).
;
; Command line: /S silent; /D=FOLDER where to install (last); /ALLOWDOWNGRADE
; lets an older version replace a newer one. The uninstaller: /S silent,
; keeping the settings and log.

!ifndef VERSION | APP_NAME | EXE | ICON | OUTFILE
  !error "build with: makensis -DVERSION=... -DAPP_NAME=... -DEXE=... -DICON=... -DOUTFILE=..."
!endif

Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true

!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "MUI2.nsh"
!include "nsDialogs.nsh"
!include "WordFunc.nsh"

!searchparse "${EXE}" "" BUILD_DIR "/kelvane-overlay-connector.exe"
!include "${BUILD_DIR}/build-values.nsh"

; Signed when KELVANE_SIGN_CERT names a certificate (see
; scripts/sign-windows.sh): the program before it is packed, the uninstaller
; as it is packed, and this setup once written. The packed uninstaller is
; also kept beside the program, to be checked.
!define SIGN_SCRIPT "${__FILEDIR__}/../scripts/sign-windows.sh"
!if "$%KELVANE_SIGN_CERT%" != "${U+24}%KELVANE_SIGN_CERT%"
!if "$%KELVANE_SIGN_CERT%" != ""
  !define SIGNED
!endif
!endif
!ifdef SIGNED
  !system '"${SIGN_SCRIPT}" "${EXE}"' = 0
  !uninstfinalize '"${SIGN_SCRIPT}" "%1" && cp "%1" "${BUILD_DIR}/uninstall.exe"' = 0
  !finalize '"${SIGN_SCRIPT}" "%1"' = 0
!else
  !uninstfinalize 'cp "%1" "${BUILD_DIR}/uninstall.exe"' = 0
!endif

; The directory page's "Space required": the program as packed (signed, when
; it is) and the uninstaller, which is this setup's own stub with a little
; script. The files are written by a function, which the page does not count.
!tempfile SIZE_NSH
!system `echo "!define EXE_KB $(( ($(stat -c %s "${EXE}") + 1023) / 1024 ))" > "${SIZE_NSH}"` = 0
!system `echo "!define STUB_KB $(( ($(stat -c %s "${NSISDIR}/Stubs/lzma_solid-amd64-unicode") + 1023) / 1024 ))" >> "${SIZE_NSH}"` = 0
!include "${SIZE_NSH}"
!delfile "${SIZE_NSH}"
!define /math UNINSTALLER_KB ${STUB_KB} + 32
!define /math INSTALLED_KB ${EXE_KB} + ${UNINSTALLER_KB}

; The installed program's file, named as its version record names it (a
; later version ends a running copy by this name). Installs made before
; held it under the build's name: an update ends and removes that copy.
!define EXE_NAME "${APP_NAME}.exe"
!define EARLIER_EXE_NAME "kelvane-overlay-connector.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KelvaneOverlayConnector"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The program's own key. The uninstaller notes there that start at login was
; on; the next install turns it on again and removes the note.
!define APP_KEY "Software\${APP_NAME}"
!define AUTOSTART_NOTE "StartAtLoginBeforeUninstall"
; The hidden window the tray mode owns; WM_CLOSE to it quits the program.
; Its wParam says who asks, for the program's log (kCloseForSetup and
; kCloseForUninstall in src/platform/windows/tray_windows.h).
!define TRAY_WINDOW_CLASS "KelvaneOverlayConnectorTray"
!define CLOSE_FOR_SETUP 0x4B565355
!define CLOSE_FOR_UNINSTALL 0x4B56554E
!define PUBLISHER "Kelvane"

Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP_NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP_NAME} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}.0"
VIAddVersionKey /LANG=1033 "FileDescription" "${APP_NAME} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}.0"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) 2026 ${PUBLISHER}"
VIAddVersionKey /LANG=1033 "OriginalFilename" "kelvane-overlay-connector-${VERSION}-setup.exe"

; Set when setup ended a running copy of the program.
Var WasRunning
; Where the uninstall entry said the program was before this install.
Var EarlierDir
; What the directory and finish pages say: a first install, or an update of
; the installed copy.
Var DirectoryText
Var FinishText
; The uninstaller's choice to remove the settings and log too.
Var RemoveSettings
Var RemoveSettingsBox

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_DIRECTORYPAGE_TEXT_TOP "$DirectoryText"
!insertmacro MUI_PAGE_DIRECTORY
!define MUI_INSTFILESPAGE_ABORTHEADER_TEXT "Update failed"
!define MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT "The installed version was kept as it was."
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE_NAME}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${APP_NAME}"
!define MUI_FINISHPAGE_TEXT "$FinishText"
!insertmacro MUI_PAGE_FINISH
UninstPage custom un.OptionsShow un.OptionsLeave
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Ends the running program: its file is locked while it runs. First asks the
; tray mode to quit (it saves and exits cleanly), then forces what is left,
; such as a headless copy started from a console.
!macro DEFINE_END_PROGRAM PREFIX WHO
Function ${PREFIX}EndProgram
  StrCpy $WasRunning 0
  FindWindow $0 "${TRAY_WINDOW_CLASS}"
  ${If} $0 <> 0
    StrCpy $WasRunning 1
    DetailPrint "Closing the running ${APP_NAME}"
    ; The process to wait for, found through its window before asking.
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2'  ; SYNCHRONIZE
    SendMessage $0 ${WM_CLOSE} ${WHO} 0 /TIMEOUT=5000
    ${If} $2 P<> 0
      System::Call 'kernel32::WaitForSingleObject(p r2, i 5000)'
      System::Call 'kernel32::CloseHandle(p r2)'
    ${EndIf}
  ${EndIf}
  StrCpy $3 0
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM "${EXE_NAME}"'
  Pop $0
  ${If} $0 == 0
    StrCpy $3 1
  ${EndIf}
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM "${EARLIER_EXE_NAME}"'
  Pop $0
  ${If} $0 == 0
    StrCpy $3 1
  ${EndIf}
  ${If} $3 == 1
    StrCpy $WasRunning 1
    DetailPrint "Ended the running ${APP_NAME}"
    ; The system lets go of the file a moment after the process ends.
    Sleep 500
  ${EndIf}
FunctionEnd
!macroend
!insertmacro DEFINE_END_PROGRAM "" ${CLOSE_FOR_SETUP}
!insertmacro DEFINE_END_PROGRAM "un." ${CLOSE_FOR_UNINSTALL}

; The settings outlive an uninstall and say that the first run is done, so
; the program alone would leave start at login off after a reinstall.
Function RestoreAutostart
  ClearErrors
  ReadRegDWORD $0 HKCU "${APP_KEY}" "${AUTOSTART_NOTE}"
  ${IfNot} ${Errors}
    ${If} $0 <> 0
      DetailPrint "Turning start at login back on"
      WriteRegStr HKCU "${RUN_KEY}" "${APP_NAME}" '"$INSTDIR\${EXE_NAME}"'
    ${EndIf}
    DeleteRegValue HKCU "${APP_KEY}" "${AUTOSTART_NOTE}"
    DeleteRegKey /ifempty HKCU "${APP_KEY}"
  ${EndIf}
FunctionEnd

; Moves $INSTDIR\$R0 aside to $R0.old; $R1 is "ok" when it did or when there
; was nothing to move. Another program may hold the file open without
; letting it be deleted (a virus scanner, an editor); the system also lets
; go of the file of a program that just ended a moment later, so this tries
; for a few seconds before the file counts as held. (Testing the error flag
; clears it: results go in registers.)
Function MoveAside
  StrCpy $R1 "ok"
  Delete "$INSTDIR\$R0.old"
  ${IfNot} ${FileExists} "$INSTDIR\$R0"
    Return
  ${EndIf}
  ${For} $R2 1 10
    ClearErrors
    Rename "$INSTDIR\$R0" "$INSTDIR\$R0.old"
    ${IfNot} ${Errors}
      Return
    ${EndIf}
    Sleep 300
  ${Next}
  StrCpy $R1 "held"
FunctionEnd

; Removes the program an earlier install left in $R0 under the build's name,
; once the system lets go of the file of the copy that just ended.
Function DeleteEarlierName
  ${For} $R2 1 10
    ${IfNot} ${FileExists} "$R0\${EARLIER_EXE_NAME}"
      Return
    ${EndIf}
    Delete "$R0\${EARLIER_EXE_NAME}"
    ${IfNot} ${FileExists} "$R0\${EARLIER_EXE_NAME}"
      Return
    ${EndIf}
    Sleep 300
  ${Next}
  DetailPrint "Could not remove $R0\${EARLIER_EXE_NAME}"
FunctionEnd

; The new files go in beside the old ones, and replace them only once every
; old one could be moved aside: an update either replaces all of them or
; leaves the installed version whole. On failure it starts the copy it ended
; again, says so, and ends with a non-zero exit code.
Function InstallFiles
  SetOutPath "$INSTDIR"
  SetOverwrite try
  ${Do}
    StrCpy $R1 "ok"
    ClearErrors
    File "/oname=${EXE_NAME}.new" "${EXE}"
    WriteUninstaller "$INSTDIR\uninstall.exe.new"
    ${If} ${Errors}
      StrCpy $R1 "not written"
    ${Else}
      StrCpy $R0 "${EXE_NAME}"
      Call MoveAside
      ${If} $R1 == "ok"
        StrCpy $R0 "uninstall.exe"
        Call MoveAside
        ${If} $R1 != "ok"
          Rename "$INSTDIR\${EXE_NAME}.old" "$INSTDIR\${EXE_NAME}"
        ${EndIf}
      ${EndIf}
    ${EndIf}
    ${If} $R1 == "ok"
      Rename "$INSTDIR\${EXE_NAME}.new" "$INSTDIR\${EXE_NAME}"
      Rename "$INSTDIR\uninstall.exe.new" "$INSTDIR\uninstall.exe"
      Delete "$INSTDIR\${EXE_NAME}.old"
      Delete "$INSTDIR\uninstall.exe.old"
      StrCpy $R0 "$INSTDIR"
      Call DeleteEarlierName
      Return
    ${EndIf}
    Delete "$INSTDIR\${EXE_NAME}.new"
    Delete "$INSTDIR\uninstall.exe.new"
    DetailPrint "Could not replace the files in $INSTDIR: another program has one open"
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "Setup cannot replace ${APP_NAME} in $INSTDIR: another program has one of its files open.$\r$\n$\r$\nClose that program and click Retry, or click Cancel to keep the installed version." \
      /SD IDCANCEL IDRETRY retry
    ${Break}
    retry:
  ${Loop}
  ${If} $WasRunning == 1
    DetailPrint "Starting the installed ${APP_NAME} again"
    ${If} ${FileExists} "$INSTDIR\${EXE_NAME}"
      Exec '"$INSTDIR\${EXE_NAME}"'
    ${ElseIf} ${FileExists} "$INSTDIR\${EARLIER_EXE_NAME}"
      Exec '"$INSTDIR\${EARLIER_EXE_NAME}"'
    ${EndIf}
  ${EndIf}
  SetErrorLevel 2
  Abort "${APP_NAME} was not updated; the installed version was kept."
FunctionEnd

; The pages tell a first install from an update of the copy installed.
Function DescribeInstall
  StrCpy $DirectoryText "Setup will install ${APP_NAME} ${VERSION} in the following folder. To install in a different folder, click Browse and select another folder. Click Install to start the installation."
  StrCpy $FinishText "${APP_NAME} ${VERSION} has been installed on your computer.$\r$\n$\r$\nClick Finish to close Setup."
  ClearErrors
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} ${Errors}
  ${OrIf} $0 == ""
  ${OrIfNot} ${FileExists} "$1\*.exe"
    Return
  ${EndIf}
  StrCpy $DirectoryText "${APP_NAME} $0 is installed in the following folder. Setup will update it to ${VERSION}, closing it first if it is running; your settings and shared folder stay as they are. Click Install to update it."
  StrCpy $FinishText "${APP_NAME} has been updated to ${VERSION}.$\r$\n$\r$\nClick Finish to close Setup."
FunctionEnd

; A newer installed version is replaced by an older one only when the user
; says so: asked here, or /ALLOWDOWNGRADE on the command line.
Function .onInit
  SectionSetSize 0 ${INSTALLED_KB}
  Call DescribeInstall
  ClearErrors
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} ${Errors}
  ${OrIf} $0 == ""
    Return
  ${EndIf}
  ${VersionCompare} "$0" "${VERSION}" $1
  ${If} $1 != 1
    Return
  ${EndIf}
  ${GetParameters} $2
  ClearErrors
  ${GetOptions} $2 "/ALLOWDOWNGRADE" $3
  ${IfNot} ${Errors}
    Return
  ${EndIf}
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
    "${APP_NAME} $0 is installed, which is newer than the ${VERSION} this setup installs.$\r$\n$\r$\nReplace it with the older version?" \
    /SD IDNO IDYES downgrade
  SetErrorLevel 3
  Quit
  downgrade:
FunctionEnd

; The same folder, however it is written.
Function SameFolder  ; $0, $1 -> $0 "1" or "0"
  System::Call 'kernel32::GetLongPathNameW(w r0, w .r2, i ${NSIS_MAX_STRLEN}) i .r4'
  ${If} $4 <> 0
    StrCpy $0 $2
  ${EndIf}
  System::Call 'kernel32::GetLongPathNameW(w r1, w .r3, i ${NSIS_MAX_STRLEN}) i .r4'
  ${If} $4 <> 0
    StrCpy $1 $3
  ${EndIf}
  ${If} $0 == $1  ; compares without regard to case
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
FunctionEnd

; One install at a time: after an install into another folder the earlier
; copy goes (its files only; the folder too when nothing else is left), and
; start at login follows the program, to its folder and its file's name.
Function RemoveEarlierCopy
  ${If} $EarlierDir != ""
    StrCpy $0 $EarlierDir
    StrCpy $1 $INSTDIR
    Call SameFolder
    ${If} $0 == 0
      DetailPrint "Removing the earlier copy in $EarlierDir"
      Delete "$EarlierDir\${EXE_NAME}"
      Delete "$EarlierDir\uninstall.exe"
      Delete "$EarlierDir\${EXE_NAME}.new"
      Delete "$EarlierDir\${EXE_NAME}.old"
      Delete "$EarlierDir\uninstall.exe.new"
      Delete "$EarlierDir\uninstall.exe.old"
      StrCpy $R0 $EarlierDir
      Call DeleteEarlierName
      RMDir "$EarlierDir"
    ${EndIf}
  ${EndIf}
  ClearErrors
  ReadRegStr $0 HKCU "${RUN_KEY}" "${APP_NAME}"
  ${IfNot} ${Errors}
    WriteRegStr HKCU "${RUN_KEY}" "${APP_NAME}" '"$INSTDIR\${EXE_NAME}"'
  ${EndIf}
FunctionEnd

Section "Install"
  ReadRegStr $EarlierDir HKCU "${UNINSTALL_KEY}" "InstallLocation"
  Call EndProgram
  Call InstallFiles
  CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${EXE_NAME}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "URLInfoAbout" "${PANEL_URL}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "HelpLink" "${PANEL_URL}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE_NAME},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  Call RestoreAutostart
  Call RemoveEarlierCopy

  ; The finish page offers to start the program. Silently, only a running
  ; copy that setup ended is started again; Exec, not ExecWait: the program
  ; runs on after setup ends.
  ${If} ${Silent}
  ${AndIf} $WasRunning == 1
    Exec '"$INSTDIR\${EXE_NAME}"'
  ${EndIf}
SectionEnd

Function un.OptionsShow
  !insertmacro MUI_HEADER_TEXT "Uninstall ${APP_NAME}" "Remove ${APP_NAME} from your computer."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 40u "${APP_NAME} will be closed and removed from $INSTDIR, with its Start menu entry and start at login.$\r$\n$\r$\nYour shared folder and its profiles are kept."
  Pop $0
  ${NSD_CreateCheckbox} 0 50u 100% 12u "Also &remove my settings and log"
  Pop $RemoveSettingsBox
  ${NSD_CreateLabel} 12u 64u -12u 30u "They are in $APPDATA\${APP_NAME}. When kept, a later install picks them up again."
  Pop $0
  GetDlgItem $0 $HWNDPARENT 1
  SendMessage $0 ${WM_SETTEXT} 0 "STR:$(^UninstallBtn)"
  nsDialogs::Show
FunctionEnd

Function un.OptionsLeave
  ${NSD_GetState} $RemoveSettingsBox $RemoveSettings
FunctionEnd

Section "Uninstall"
  Call un.EndProgram
  ; Only a string value counts as on, as for the program.
  ClearErrors
  ReadRegStr $0 HKCU "${RUN_KEY}" "${APP_NAME}"
  ${IfNot} ${Errors}
  ${AndIf} $RemoveSettings != ${BST_CHECKED}
    WriteRegDWORD HKCU "${APP_KEY}" "${AUTOSTART_NOTE}" 1
  ${EndIf}
  DeleteRegValue HKCU "${RUN_KEY}" "${APP_NAME}"
  Delete "$INSTDIR\${EXE_NAME}"
  Delete "$INSTDIR\${EARLIER_EXE_NAME}"
  Delete "$INSTDIR\uninstall.exe"
  ; What an interrupted update may have left.
  Delete "$INSTDIR\${EXE_NAME}.new"
  Delete "$INSTDIR\${EXE_NAME}.old"
  Delete "$INSTDIR\uninstall.exe.new"
  Delete "$INSTDIR\uninstall.exe.old"
  ; Only if empty: whatever else the user put there stays.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The settings in %APPDATA%\${APP_NAME} stay unless the user asked
  ; otherwise: a later install picks them up again, with start at login as
  ; it was. Without them a later start is a first run. The shared folder
  ; stays whatever the choice, even when it lies in that folder: only the
  ; program's own files are deleted, and the folder only when empty.
  ${If} $RemoveSettings == ${BST_CHECKED}
    DetailPrint "Removing the settings and log"
    Delete "$APPDATA\${APP_NAME}\settings.json"
    Delete "$APPDATA\${APP_NAME}\connector.log"
    Delete "$APPDATA\${APP_NAME}\connector.log.1"
    RMDir "$APPDATA\${APP_NAME}"
    DeleteRegValue HKCU "${APP_KEY}" "${AUTOSTART_NOTE}"
    DeleteRegKey /ifempty HKCU "${APP_KEY}"
  ${EndIf}
SectionEnd
