# Brackmoor::glog_static: glog and gflags from their static archives, two shared objects fewer for
# the loader to map and relocate before a program's start can begin. The project's build and the
# installed package (BrackmoorUtilsConfig.cmake) both make it here, after finding glog's package,
# so that a program linking the installed library links glog as the project's own programs do.
# Without the static archive no target is made; the caller says so.
if(NOT TARGET Brackmoor::glog_static)
  find_library(BRACKMOOR_GLOG_ARCHIVE libglog.a)
  if(BRACKMOOR_GLOG_ARCHIVE)
    if(TARGET gflags_static)
      set(brackmoor_gflags gflags_static)
    else()
      set(brackmoor_gflags gflags::gflags_static)
    endif()
    add_library(Brackmoor::glog_static STATIC IMPORTED)
    set_target_properties(Brackmoor::glog_static PROPERTIES
      IMPORTED_LOCATION "${BRACKMOOR_GLOG_ARCHIVE}"
      INTERFACE_LINK_LIBRARIES "${brackmoor_gflags};unwind::unwind")
    # glog::glog is an imported target of the directory that found it: its settings are copied, not
    # named in a generator expression that a project adding this one would evaluate where it is unknown.
    foreach(brackmoor_property IN ITEMS INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS)
      get_target_property(brackmoor_value glog::glog ${brackmoor_property})
      if(brackmoor_value)
        set_target_properties(Brackmoor::glog_static PROPERTIES ${brackmoor_property} "${brackmoor_value}")
      endif()
    endforeach()
    unset(brackmoor_gflags)
    unset(brackmoor_property)
    unset(brackmoor_value)
  endif()
endif()
