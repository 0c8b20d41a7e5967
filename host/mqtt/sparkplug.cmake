# Sparkplug B: the payload schema compiled by protoc-c (Debian's
# protobuf-c-compiler) at build time, and libprotobuf-c opened when the
# feature starts. The generated code's calls into the library are renamed to
# the client's own, which go through the table sparkplug_pb.cpp fills; so
# nothing links the library. Without the option a stand-in has no codec.
option(MBGATEWAY_SPARKPLUG "mbgateway speaks Sparkplug B to MQTT hosts (protobuf-c)" ON)
set(MBGW_SPB_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(mbgateway_sparkplug STATIC ${MBGW_SPB_DIR}/sparkplug.cpp)
target_link_libraries(mbgateway_sparkplug PUBLIC mbgateway_core)
if(MBGATEWAY_SPARKPLUG AND MBGATEWAY_MQTT)
  find_program(PROTOC_C protoc-c REQUIRED)
  pkg_check_modules(PROTOBUFC REQUIRED libprotobuf-c)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/sparkplug_gen)
  add_custom_command(
    OUTPUT ${gen}/sparkplug.pb-c.c ${gen}/sparkplug.pb-c.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND ${PROTOC_C} --c_out=${gen} -I${MBGW_SPB_DIR} ${MBGW_SPB_DIR}/sparkplug.proto
    DEPENDS ${MBGW_SPB_DIR}/sparkplug.proto
    COMMENT "protoc-c sparkplug.proto")
  target_sources(mbgateway_sparkplug PRIVATE ${MBGW_SPB_DIR}/sparkplug_pb.cpp ${gen}/sparkplug.pb-c.c)
  target_include_directories(mbgateway_sparkplug PRIVATE ${gen} ${PROTOBUFC_INCLUDE_DIRS})
  set(renamed "")
  foreach(fn message_get_packed_size message_pack message_pack_to_buffer message_unpack message_free_unpacked)
    list(APPEND renamed protobuf_c_${fn}=mbgw_protobuf_c_${fn})
  endforeach()
  target_compile_definitions(mbgateway_sparkplug PRIVATE ${renamed})
  mbgateway_dynamic(MBGATEWAY_PROTOBUF_C_SONAME PROTOBUFC protobuf-c mbgateway_sparkplug)
  target_compile_definitions(mbgateway_core PUBLIC MBGATEWAY_HAVE_SPARKPLUG)
else()
  target_sources(mbgateway_sparkplug PRIVATE ${MBGW_SPB_DIR}/sparkplug_pb_none.cpp)
endif()
target_link_libraries(mbgateway PRIVATE mbgateway_sparkplug)
