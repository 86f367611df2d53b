# Copies the shipped hook scripts into the staged bundle, each only where the
# bundle has none: the scripts there are the player's, and a rebuild or an
# update never replaces one. Run with cmake -DSOURCE=<dir> -DDESTINATION=<dir> -P.
file(MAKE_DIRECTORY ${DESTINATION})
file(GLOB shipped RELATIVE ${SOURCE} ${SOURCE}/*)
foreach(script ${shipped})
  if(NOT EXISTS ${DESTINATION}/${script})
    file(COPY ${SOURCE}/${script} DESTINATION ${DESTINATION})
  endif()
endforeach()
