# The web page: the show built with emscripten (a project of its own in this
# directory, configured with emcmake), the page of the default show in
# build/web, and the test of both in a headless browser.
#
# Without emscripten the rest of the build is the same, and says so once.
option(VEMO_WEB "Build the show for the web page too (needs emscripten)" ON)
set(VEMO_WEB_PLAYER_DIR ${CMAKE_BINARY_DIR}/web-player)
find_program(VEMO_EMCMAKE emcmake)
set(VEMO_WEB_BUILT OFF)
if(NOT VEMO_WEB OR VEMO_SANITIZE OR VEMO_FUZZ OR VEMO_CORE_ONLY OR CMAKE_CROSSCOMPILING)
  # A sanitizer, fuzzing or cross build checks the native code only.
elseif(NOT VEMO_EMCMAKE)
  message(STATUS "web page: emscripten not found (scripts/deps.sh installs it), not built")
else()
  set(VEMO_WEB_BUILT ON)
  include(ExternalProject)
  # emscripten's own JavaScript tools find their acorn there when node is
  # not Debian's own build.
  set(web_env ${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs)
  ExternalProject_Add(vemo_web_player
    SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/web-build
    CONFIGURE_COMMAND ${web_env} ${VEMO_EMCMAKE} ${CMAKE_COMMAND} -S <SOURCE_DIR> -B <BINARY_DIR>
                      -DCMAKE_BUILD_TYPE=Release -DVEMO_WEB_PLAYER_DIR=${VEMO_WEB_PLAYER_DIR}
    BUILD_COMMAND ${web_env} ${CMAKE_COMMAND} --build <BINARY_DIR> -j 4
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${VEMO_WEB_PLAYER_DIR}/vemo.js ${VEMO_WEB_PLAYER_DIR}/vemo.wasm)
endif()

# The page of the default show, called once the whole tree is read (the show's and
# the kit's targets come later).
function(vemo_web_pages)
  if(NOT VEMO_WEB_BUILT OR NOT TARGET default_show)
    return()
  endif()
  set(show ${CMAKE_BINARY_DIR}/show)
  set(page ${CMAKE_BINARY_DIR}/web)
  set(data)
  foreach(n 000 001 002 003 004 005 006 007 008 112 347 666 69 911)
    list(APPEND data ${show}/vemodata.${n})
  endforeach()
  add_custom_command(
    OUTPUT ${page}/index.html
    COMMAND $<TARGET_FILE:vemokit> web ${show} ${page}
    DEPENDS vemokit ${data} ${VEMO_WEB_PLAYER_DIR}/vemo.wasm ${VEMO_WEB_PLAYER_DIR}/vemo.js
            ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/page/index.html ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/page/vemo-page.js
            ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/page/vemo-page.css ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/page/vemo-sw.js
    COMMENT "Making the default show's web page in ${page}"
    VERBATIM)
  add_custom_target(web_page ALL DEPENDS ${page}/index.html)
  add_dependencies(web_page default_show vemo_web_player)

  # The page in a headless browser against vemo-play's frame logs.
  find_program(VEMO_NODE node)
  if(VEMO_NODE)
    add_test(NAME web_page_test
             COMMAND ${VEMO_NODE} ${CMAKE_SOURCE_DIR}/tests/web/page_test.mjs --build ${CMAKE_BINARY_DIR})
    set_tests_properties(web_page_test PROPERTIES LABELS web TIMEOUT 900)
  endif()
endfunction()
