# Run with cmake -P at build time: packs every page asset (compressed) and the tray images into a
# GResource C source. The output is only touched when its content changes, so the library is not
# rebuilt on every build.
# Inputs: ASSETS_DIR, TRAY_PNG, TRAY_SVG, OUT_C, COMPILER (glib-compile-resources).
foreach(var ASSETS_DIR TRAY_PNG TRAY_SVG OUT_C COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_assets: ${var} is not set")
  endif()
endforeach()

file(GLOB_RECURSE _assets RELATIVE "${ASSETS_DIR}" "${ASSETS_DIR}/*")
list(SORT _assets)
if(NOT _assets)
  message(FATAL_ERROR "embed_assets: no page assets in ${ASSETS_DIR}")
endif()

set(_xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n")
string(APPEND _xml "  <gresource prefix=\"/com/quorvel/app/pages\">\n")
foreach(rel IN LISTS _assets)
  # Page tests and package metadata are not assets.
  if(rel MATCHES "^(test|node_modules)/" OR rel MATCHES "(^|/)package(-lock)?\\.json$"
     OR rel STREQUAL "CMakeLists.txt")
    continue()
  endif()
  string(APPEND _xml "    <file compressed=\"true\" alias=\"${rel}\">${ASSETS_DIR}/${rel}</file>\n")
endforeach()
string(APPEND _xml "  </gresource>\n  <gresource prefix=\"/com/quorvel/app\">\n")
string(APPEND _xml "    <file alias=\"tray-template.png\">${TRAY_PNG}</file>\n")
string(APPEND _xml "    <file alias=\"tray-symbolic.svg\">${TRAY_SVG}</file>\n")
string(APPEND _xml "  </gresource>\n</gresources>\n")

get_filename_component(_out_dir "${OUT_C}" DIRECTORY)
set(_xml_file "${_out_dir}/quorvel_assets.gresource.xml")
file(WRITE "${_xml_file}" "${_xml}")
execute_process(
  COMMAND "${COMPILER}" --generate-source --manual-register --c-name quorvel_assets
          "--target=${OUT_C}.tmp" "${_xml_file}"
  RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "embed_assets: glib-compile-resources failed: ${_err}")
endif()
file(COPY_FILE "${OUT_C}.tmp" "${OUT_C}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT_C}.tmp")
