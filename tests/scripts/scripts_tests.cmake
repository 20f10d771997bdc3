# The scripts' paths that a machine passes once and never again: the Windows
# build's first fetch of a Debian source (apt, dpkg-source and
# dpkg-scansources from dpkg-dev make its local archive).
find_program(IS_APT_GET apt-get)
find_program(IS_DPKG_SOURCE dpkg-source)
find_program(IS_DPKG_SCANSOURCES dpkg-scansources)
if(IS_APT_GET AND IS_DPKG_SOURCE AND IS_DPKG_SCANSOURCES)
  is_process_test(debian_source scripts/debian_source_test.sh)
endif()

# Which failures of a Windows test run scripts/test-windows.sh repeats:
# only Wine's crash as a program ends, after it reported success.
is_process_test(wine_exit_crashes scripts/wine_exit_crashes_test.sh)
