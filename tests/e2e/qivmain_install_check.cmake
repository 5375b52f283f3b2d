# cmake --install of a build into a private DESTDIR: the files a head unit gets are there,
# the unit starts qivmain with the installed configuration and root, and the installed
# qivmain links a simulated phone with the installed sample configuration and bitmaps.
# -DBUILD=<build folder> -DDESTDIR=<folder> -DPREFIX=<install prefix>
file(REMOVE_RECURSE ${DESTDIR})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${DESTDIR}
                        ${CMAKE_COMMAND} --install ${BUILD}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${output}")
endif()
# Read from the build's cache: where the configuration and the service's root went.
set(root ${DESTDIR}${SERVICE_ROOT})
set(conf ${DESTDIR}${CONFIG_DIR}/kslink.conf)
foreach(file ${DESTDIR}${PREFIX}/bin/qivmain ${conf} ${conf}.sample
        ${DESTDIR}${PREFIX}/lib/systemd/system/qivmain.service
        ${DESTDIR}${PREFIX}/lib/udev/rules.d/70-kslink.rules
        ${root}/MarloLink/startpage.bmp ${root}/temp/mirrorlink_btn1.bmp)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(READ ${DESTDIR}${PREFIX}/lib/systemd/system/qivmain.service unit)
if(NOT unit MATCHES "ExecStart=${PREFIX}/bin/qivmain --config ${CONFIG_DIR}/kslink.conf --root ${SERVICE_ROOT}\n"
   OR NOT unit MATCHES "Restart=on-failure" OR NOT unit MATCHES "RuntimeDirectory=kslink")
  message(FATAL_ERROR "unexpected unit:\n${unit}")
endif()
# The installed configuration's key folder is the service's; the run below uses one of its own.
file(READ ${conf} text)
string(REPLACE "key_path=/var/lib/kslink" "key_path=${DESTDIR}/keys" text "${text}")
# Any free port for the assistant server: other tests may run beside this one.
string(REPLACE "\nport=9053\n" "\nport=0\n" text "${text}")
file(WRITE ${conf} "${text}")
file(MAKE_DIRECTORY ${DESTDIR}/keys)
execute_process(COMMAND ${CMAKE_COMMAND} -E env KSLINK_RUNTIME_DIR=${DESTDIR}/run
                        ${DESTDIR}${PREFIX}/bin/qivmain --config ${conf} --root ${root}
                        --headless --simulate-phone --seconds 4
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output
                TIMEOUT 60)
if(NOT result EQUAL 0 OR NOT output MATCHES "host state 2 CONNECTED.*first frame drawn")
  message(FATAL_ERROR "the installed qivmain (exit ${result}):\n${output}")
endif()
file(REMOVE_RECURSE ${DESTDIR})
