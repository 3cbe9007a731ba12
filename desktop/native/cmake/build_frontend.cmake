# Builds the front end in a staging copy, so the source tree stays clean:
#   cmake -DSOURCE=<desktop folder> -DSTAGE=<staging folder> -DNPM=<npm> -DSTAMP=<file> -DVERSION=<x.y.z> -P build_frontend.cmake
# Copies everything of the front end except the native side, installed packages and earlier
# output, then runs `npm ci` and `npm run build` with the project's version in QUENVOR_VERSION
# (the page shows it); the result is STAGE/dist.
file(GLOB entries RELATIVE "${SOURCE}" "${SOURCE}/*" "${SOURCE}/.*")
file(REMOVE_RECURSE "${STAGE}/dist")
file(MAKE_DIRECTORY "${STAGE}")
foreach(entry IN LISTS entries)
  if(entry MATCHES "^(native|node_modules|dist|\\.|\\.\\.|\\.git)$")
    continue()
  endif()
  if(IS_DIRECTORY "${SOURCE}/${entry}")
    file(REMOVE_RECURSE "${STAGE}/${entry}")
    file(COPY "${SOURCE}/${entry}" DESTINATION "${STAGE}")
  else()
    file(COPY "${SOURCE}/${entry}" DESTINATION "${STAGE}")
  endif()
endforeach()
execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${STAGE}" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "QUENVOR_VERSION=${VERSION}" "${NPM}" run build
                WORKING_DIRECTORY "${STAGE}" COMMAND_ERROR_IS_FATAL ANY)
if(NOT EXISTS "${STAGE}/dist/index.html")
  message(FATAL_ERROR "The front-end build left no dist/index.html in ${STAGE}")
endif()
file(TOUCH "${STAMP}")
