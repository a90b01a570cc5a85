# Fails when a source of one subsystem includes a header of a subsystem it
# does not depend on, directly or through its dependencies; writes STAMP
# otherwise. Run by pal_subsystem (CMakeLists.txt) before each subsystem is
# built, so that a back-edge fails the build even where it would link, as an
# inline or header-only use does.
#
#   cmake -DNAME=<subsystem> -DALLOWED=<a;b;...> -DSUBSYSTEMS=<all;...>
#         -DFILES=<f;...> -DSTAMP=<file> -P check_layering.cmake
cmake_policy(VERSION 3.25)
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z_]+)/.*" "\\1" dir "${line}")
    if(dir IN_LIST SUBSYSTEMS AND NOT dir IN_LIST ALLOWED)
      string(REPLACE ";" ", " allowed_text "${ALLOWED}")
      message(FATAL_ERROR "layering: ${file} includes a header of '${dir}', which '${NAME}' does not depend on; "
                          "it may include only ${allowed_text}. Move the code to the subsystem that needs it, "
                          "or split the piece it needs into a lower one (CONTRIBUTING.md, Layering).")
    endif()
  endforeach()
endforeach()
file(TOUCH "${STAMP}")
