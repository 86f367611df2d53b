# Old library names still used by the scripting fragment.
add_library(zv_util INTERFACE)
target_link_libraries(zv_util INTERFACE zv_grv)
add_library(zv_game INTERFACE)
target_link_libraries(zv_game INTERFACE zv_state)
add_library(zv_store INTERFACE)
target_link_libraries(zv_store INTERFACE zv_state)
