# A Debian package of the plug-in in the system OBS layout:
#
#   cmake -B build/package -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF
#   cmake --build build/package
#   cpack --config build/package/CPackConfig.cmake -B build/package
#
# The prefix must be /usr at configure time: only then does GNUInstallDirs
# give the multiarch library directory (lib/<triplet>) that Debian's OBS
# searches for plug-ins.

if(NERLA_INSTALL_PER_USER)
	# The per-user layout is not a system layout.
	return()
endif()

if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
	message(STATUS "Packaging: configure with -DCMAKE_INSTALL_PREFIX=/usr for a package in the system OBS layout")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME obs-nerla-livekit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "nerla-livekit")
set(CPACK_PACKAGE_CONTACT "nerla-livekit maintainers <maintainers@nerla.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OBS Studio source that shows one participant of a Nerla meeting")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
	"Adds the source Nerla Meeting Participant to OBS Studio: paste a Nerla meeting\n link, press Connect and choose a participant. Their video and audio become the\n source's picture and sound.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)

# Debian's libobs runtime is libobs0; the module needs at least the libobs it
# was built against. dpkg-shlibdeps adds libcurl4, libc6 and libstdc++6 with
# their versions; the bundled LiveKit libraries are found in the package
# itself. The engine backend links Debian's libprotobuf.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libobs0 (>= ${libobs_VERSION_MAJOR}.${libobs_VERSION_MINOR})")
if(NERLA_LIVEKIT_BACKEND STREQUAL "engine")
	string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libprotobuf32")
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
	"${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/obs-plugins/nerla-livekit")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "obs-studio (>= ${libobs_VERSION_MAJOR}.${libobs_VERSION_MINOR})")

include(CPack)
