# Build-time choices, measured in CPU seconds per source and per link (see
# the "Build time" section of bench/README.md).
#
# lld links a test program in about half the CPU time of the default
# linker; the normal tree links 73 programs and shared libraries, the
# sanitizer trees 21 and 7 test programs. Where lld is missing the default
# linker serves.
option(BRONTAL_LLD "Link with lld where it is installed" ON)
if(BRONTAL_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld BRONTAL_HAVE_LLD)
  if(BRONTAL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
