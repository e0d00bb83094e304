# Builds the default show's data files: showgen renders the art, the kit
# encodes it. Run as a script:
#   cmake -DSHOWGEN=... -DVEMOKIT=... -DPAGES=pages.txt -DFONT=font.ttf
#         -DART=work-dir -DOUT=show-dir -P build_show.cmake
# The same inputs always give the same bytes.
foreach(var SHOWGEN VEMOKIT PAGES FONT ART OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_show.cmake: ${var} is not set")
  endif()
endforeach()

# Speeds in retraces a frame.
set(TORUS_SPEED 3)
set(TUNNEL_SPEED 3)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " line "${ARGN}")
    message(FATAL_ERROR "default show: failed (${rc}): ${line}")
  endif()
endfunction()

# The art is rendered afresh, so that no frame of an earlier, longer
# animation is left to be taken in.
file(REMOVE_RECURSE ${ART})
file(MAKE_DIRECTORY ${ART} ${OUT})
run(${SHOWGEN} ${ART})

# Pictures quantised freely by the kit.
run(${VEMOKIT} picture ${ART}/sunset.png ${OUT}/vemodata.003)
run(${VEMOKIT} picture ${ART}/spheres.png ${OUT}/vemodata.002)
run(${VEMOKIT} picture ${ART}/landscape.png ${OUT}/vemodata.000)
run(${VEMOKIT} picture ${ART}/finale.png ${OUT}/vemodata.001)
# Pictures whose palette order matters come as palette PNGs, which the kit
# keeps index for index: the title (text flips bit 2 of each index), the
# dot field's planet (index 0 is where dots show, 64-127 are theirs) and
# the tile scatter's room (index 0 is the colour of the holes).
run(${VEMOKIT} picture ${ART}/title.png ${OUT}/vemodata.112)
run(${VEMOKIT} picture ${ART}/planet.png ${OUT}/vemodata.005)
run(${VEMOKIT} picture ${ART}/ballroom.png ${OUT}/vemodata.006)

execute_process(COMMAND ${VEMOKIT} animation --help OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE has_animation)
if(has_animation EQUAL 0)
  file(GLOB torus ${ART}/torus/*.png)
  file(GLOB tunnel ${ART}/tunnel/*.png)
  list(SORT torus)
  list(SORT tunnel)
  # Entry 0 is black, the colour of the screen after the mode set that
  # starts each animation: the black around the torus's glow and the
  # tunnel's letterbox is then never written at all.
  run(${VEMOKIT} animation --speed ${TORUS_SPEED} --palette shared --colour 0=000000 ${OUT}/vemodata.666 ${torus})
  run(${VEMOKIT} animation --speed ${TUNNEL_SPEED} --palette shared --colour 0=000000 ${OUT}/vemodata.347 ${tunnel})
else()
  message(WARNING "default show: this vemokit has no animation command; vemodata.666 and vemodata.347 left out")
endif()

# DejaVu Sans Mono Bold at an em of 21 pixels, the largest size at which
# every letter and digit, descenders and accents included, fits the 24x24
# cell, stretched across until its letters fill the cell's width: the
# letters of a word stand two pixels apart, a space makes a gap of 26.
run(${VEMOKIT} font ${FONT} ${OUT}/vemodata.007 --size 21 --fill)
run(${VEMOKIT} blockorder ${OUT}/vemodata.004 --pattern spiral)
run(${VEMOKIT} script ${PAGES} ${OUT}/vemodata.008)
