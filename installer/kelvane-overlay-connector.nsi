; The per-user installer of the Windows program: no administrator rights,
; installs under the user's local programs folder, starts the program when
; done (a silent update too, so the program keeps running).
; The build passes VERSION, APP_NAME, EXE (the program to pack), ICON and
; OUTFILE with -D (see src/platform/windows/sources.cmake).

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

!define EXE_NAME "kelvane-overlay-connector.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KelvaneOverlayConnector"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The program's own key. The uninstaller notes there that start at login was
; on; the next install turns it on again and removes the note.
!define APP_KEY "Software\${APP_NAME}"
!define AUTOSTART_NOTE "StartAtLoginBeforeUninstall"
; The hidden window the tray mode owns; WM_CLOSE to it quits the program.
!define TRAY_WINDOW_CLASS "KelvaneOverlayConnectorTray"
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

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Ends the running program: its file is locked while it runs. First asks the
; tray mode to quit (it saves and exits cleanly), then forces what is left,
; such as a headless copy started from a console.
!macro DEFINE_END_PROGRAM PREFIX
Function ${PREFIX}EndProgram
  FindWindow $0 "${TRAY_WINDOW_CLASS}"
  ${If} $0 <> 0
    DetailPrint "Closing the running ${APP_NAME}"
    ; The process to wait for, found through its window before asking.
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2'  ; SYNCHRONIZE
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
    ${If} $2 P<> 0
      System::Call 'kernel32::WaitForSingleObject(p r2, i 5000)'
      System::Call 'kernel32::CloseHandle(p r2)'
    ${EndIf}
  ${EndIf}
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM ${EXE_NAME}'
  Pop $0
  ${If} $0 == 0
    DetailPrint "Ended the running ${APP_NAME}"
    ; The system lets go of the file a moment after the process ends.
    Sleep 500
  ${EndIf}
FunctionEnd
!macroend
!insertmacro DEFINE_END_PROGRAM ""
!insertmacro DEFINE_END_PROGRAM "un."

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

Section "Install"
  Call EndProgram
  SetOutPath "$INSTDIR"
  File "/oname=${EXE_NAME}" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${EXE_NAME}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE_NAME},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  Call RestoreAutostart

  ; Exec, not ExecWait: the program runs on after setup ends.
  Exec '"$INSTDIR\${EXE_NAME}"'
SectionEnd

Section "Uninstall"
  Call un.EndProgram
  ; Only a string value counts as on, as for the program.
  ClearErrors
  ReadRegStr $0 HKCU "${RUN_KEY}" "${APP_NAME}"
  ${IfNot} ${Errors}
    WriteRegDWORD HKCU "${APP_KEY}" "${AUTOSTART_NOTE}" 1
  ${EndIf}
  DeleteRegValue HKCU "${RUN_KEY}" "${APP_NAME}"
  Delete "$INSTDIR\${EXE_NAME}"
  Delete "$INSTDIR\uninstall.exe"
  ; Only if empty: whatever else the user put there stays.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The settings in %APPDATA%\${APP_NAME} and the shared folder stay: a
  ; later install picks them up again, with start at login as it was.
SectionEnd
