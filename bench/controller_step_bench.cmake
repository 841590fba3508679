# The service is connected and the attached device takes every frame: the
# benchmark measures the controllers' own work, not a link.
target_link_options(${name} PRIVATE
  "LINKER:--wrap=_Z29controller_evsip_is_connectedv"
  "LINKER:--wrap=_Z28controller_device_send_framehPKvmP10error_code"
  "LINKER:--wrap=_Z25state_update_push_by_typei")
