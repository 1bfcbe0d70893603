# Run by `cmake --install`: installs the desktop entry through which the desktop hands tolven:
# links (the browser's sign-in callback) to this installation, and makes it the installing
# user's handler of them. TOLVEN_DESKTOP_TEMPLATE and TOLVEN_STAGE are set by the install step.
set(program "${CMAKE_INSTALL_PREFIX}/bin/tolven-studio")
set(exec_path "${program}")
# Quoted only when it must be: xdg-open's own reading of Exec does not understand quotes.
if(exec_path MATCHES "[ \t]")
  set(exec_path "\"${exec_path}\"")
endif()
file(READ "${TOLVEN_DESKTOP_TEMPLATE}" entry)
string(REGEX REPLACE "\nExec=[^ \n]+" "\nExec=${exec_path}" entry "${entry}")
file(WRITE "${TOLVEN_STAGE}/tolven-studio.desktop" "${entry}")
set(apps "${CMAKE_INSTALL_PREFIX}/share/applications")
file(INSTALL "${TOLVEN_STAGE}/tolven-studio.desktop" DESTINATION "${apps}")

# A staged install (DESTDIR, for a package) registers nothing: the package's own scripts do.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()

# The desktop reads entries from its data folders and the user's own; a prefix outside them
# (the default /opt/tolven-studio) gets a copy of the entry in the user's folder.
set(data_dirs "$ENV{XDG_DATA_DIRS}")
if(data_dirs STREQUAL "")
  set(data_dirs "/usr/local/share:/usr/share")
endif()
string(REPLACE ":" ";" data_dirs "${data_dirs}")
set(found_by_desktop OFF)
foreach(dir IN LISTS data_dirs)
  if(dir MATCHES "^(.*[^/])/*$" AND CMAKE_MATCH_1 STREQUAL "${CMAKE_INSTALL_PREFIX}/share")
    set(found_by_desktop ON)
  endif()
endforeach()
if(NOT found_by_desktop)
  set(user_data "$ENV{XDG_DATA_HOME}")
  if(user_data STREQUAL "")
    set(user_data "$ENV{HOME}/.local/share")
  endif()
  set(apps "${user_data}/applications")
  file(MAKE_DIRECTORY "${apps}")
  file(COPY_FILE "${TOLVEN_STAGE}/tolven-studio.desktop" "${apps}/tolven-studio.desktop")
  message(STATUS "Installing: ${apps}/tolven-studio.desktop (the user's copy: ${CMAKE_INSTALL_PREFIX}/share is not a data folder of the desktop)")
endif()

find_program(update_desktop_database update-desktop-database)
if(update_desktop_database)
  execute_process(COMMAND "${update_desktop_database}" "${apps}" RESULT_VARIABLE ignored OUTPUT_QUIET ERROR_QUIET)
endif()
set(register_hint "cp ${apps}/tolven-studio.desktop ~/.local/share/applications/ && xdg-mime default tolven-studio.desktop x-scheme-handler/tolven")
find_program(xdg_mime xdg-mime)
if(NOT xdg_mime)
  message(STATUS "xdg-mime is missing (Debian: xdg-utils): tolven: links are not registered; for each user: ${register_hint}")
  return()
endif()
# Without a session bus, xdg-mime's desktop check would start one that outlives the install.
set(no_bus "")
if("$ENV{DBUS_SESSION_BUS_ADDRESS}" STREQUAL "" AND NOT EXISTS "$ENV{XDG_RUNTIME_DIR}/bus")
  set(no_bus "DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null")
endif()
execute_process(COMMAND env ${no_bus} "${xdg_mime}" default tolven-studio.desktop x-scheme-handler/tolven
  RESULT_VARIABLE ignored OUTPUT_QUIET ERROR_QUIET)
# xdg-mime may fail and still exit with 0: what counts is what it answers afterwards.
execute_process(COMMAND env ${no_bus} "${xdg_mime}" query default x-scheme-handler/tolven
  OUTPUT_VARIABLE handler OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(handler STREQUAL "tolven-studio.desktop")
  message(STATUS "tolven: links now open ${program} (for this user)")
else()
  message(STATUS "could not make ${program} the handler of tolven: links (they go to '${handler}'); for each user: ${register_hint}")
endif()
