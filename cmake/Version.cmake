# Stamps version, commit and build date into a generated source on every build;
# the file is rewritten only when the version or commit changes, so an unchanged
# tree does not relink.
set(CORV_STAMP_CPP ${CMAKE_BINARY_DIR}/generated/version_stamp.cpp)
add_custom_target(corv_version_stamp
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUT=${CORV_STAMP_CPP}
    -DRELEASE_VERSION=${CORV_VERSION}
    -P ${CMAKE_SOURCE_DIR}/cmake/WriteVersion.cmake
  BYPRODUCTS ${CORV_STAMP_CPP}
  COMMENT "Stamping version"
  VERBATIM)
