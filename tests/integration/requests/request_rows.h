#pragma once
// Every request with the builder calls that make it and the requests the
// stand-in service records for it, in its one-line form (UTF-8 strings;
// ":s8=" reads ":s32=" at the versions before 0.7). The core built with the
// driver runs the calls; the test reads the calls' results from the core's
// output and the records from the service. "*" stands for any number.
//
// Included with REQUEST_DRIVER defined, CALL(...) is the builder calls;
// otherwise it is left out.

#include <cstdint>

#ifdef REQUEST_DRIVER
#define CALL(...) []() -> bool { __VA_ARGS__ }
#else
#define CALL(...) nullptr
#endif

// The versions a row runs at, as the PBX's EVSIP version in the model.
enum : uint32_t { AT_0_6 = 1, AT_0_14 = 2, AT_0_15 = 4, AT_ALL = AT_0_6 | AT_0_15 };

struct request_row {
  const char *name;
  bool (*call)();
  uint32_t versions;
  bool result;
  const char *records[3];  // null-terminated
};

// Values the driver puts in the model before a run.
constexpr uint32_t DRIVER_CAPS1 = 0x10, DRIVER_CAPS2 = 0x20;
constexpr uint32_t DRIVER_ACTIVE_CAMERA = 1;

static const request_row request_rows[] = {
    // Calls, participants and the phone's own state.
    {"reject_call", CALL(return controller_pbx_reject_call(7);), AT_ALL, true, {"779 REJECT 769:u32=7"}},
    {"add_participant", CALL(return controller_pbx_add_participant(7);), AT_ALL, true,
     {"1026 ADD_PARTICIPANT 769:u32=7"}},
    {"end_call", CALL(return controller_pbx_end_call(7);), AT_ALL, true, {"778 ENDCALL 769:u32=7"}},
    {"create_conference", CALL(return controller_pbx_create_conference(7);), AT_ALL, true,
     {"1024 STARTCONF 769:u32=7"}},
    {"cancel_conference", CALL(return controller_pbx_cancel_conference(7);), AT_ALL, true,
     {"1025 CANCELCONF 769:u32=7"}},
    {"add_to_conference", CALL(return controller_pbx_add_to_conference(7);), AT_ALL, true,
     {"1027 CONFERENCE 769:u32=7"}},
    {"start_transfer", CALL(return controller_pbx_start_transfer(7);), AT_ALL, true, {"1280 STARTTRANS 769:u32=7"}},
    {"complete_transfer", CALL(return controller_pbx_complete_transfer(7);), AT_ALL, true,
     {"1281 TRANSFER 769:u32=7"}},
    {"hold_call", CALL(return controller_pbx_hold_call(7);), AT_ALL, true, {"776 HOLD 769:u32=7"}},
    {"resume_call", CALL(return controller_pbx_resume_call(7);), AT_ALL, true, {"777 RESUME 769:u32=7"}},
    {"ignore_call", CALL(return controller_pbx_ignore_call(7);), AT_ALL, true, {"775 IGNORECALL 769:u32=7"}},
    {"start_screen_sharing", CALL(return controller_pbx_start_screen_sharing(7);), AT_ALL, true,
     {"1792 MEDIA_SHARE_SCREEN_START 769:u32=7"}},
    {"stop_screen_sharing", CALL(return controller_pbx_stop_screen_sharing(7);), AT_ALL, true,
     {"1793 MEDIA_SHARE_SCREEN_STOP 769:u32=7"}},
    {"start_recording", CALL(return controller_pbx_start_recording(7);), AT_ALL, true,
     {"1798 MEDIA_RECORD_START 769:u32=7"}},
    {"stop_recording", CALL(return controller_pbx_stop_recording(7);), AT_ALL, true,
     {"1799 MEDIA_RECORD_STOP 769:u32=7"}},
    {"answer_call", CALL(return controller_pbx_answer_call(7, 2);), AT_ALL, true,
     {"512 ANSWER 769:u32=7 791:u32=2"}},
    {"change_call_type", CALL(return controller_pbx_change_call_type(7, 3);), AT_ALL, true,
     {"529 SET_CALL_TYPE 769:u32=7 791:u32=3"}},
    {"mute_participant", CALL(return controller_pbx_mute_participant(7, 12);), AT_ALL, true,
     {"1152 MUTE_PARTICIPANT 769:u32=7 1025:u32=12"}},
    {"unmute_participant", CALL(return controller_pbx_unmute_participant(7, 12);), AT_ALL, true,
     {"1153 UNMUTE_PARTICIPANT 769:u32=7 1025:u32=12"}},
    {"make_presenter", CALL(return controller_pbx_make_presenter(7, 12);), AT_ALL, true,
     {"1155 MAKE_PRESENTER 769:u32=7 1025:u32=12"}},
    {"unmake_presenter", CALL(return controller_pbx_unmake_presenter(7, 12);), AT_ALL, true,
     {"1156 UNMAKE_PRESENTER 769:u32=7 1025:u32=12"}},
    {"kick_participant", CALL(return controller_pbx_kick_participant(7, 12);), AT_ALL, true,
     {"1154 KICK 769:u32=7 1025:u32=12"}},
    {"conference_button", CALL(return controller_pbx_conference_control_button_action(7, 4, 1);), AT_ALL, true,
     {"1028 CONFERENCE_BUTTON 769:u32=7 789:u32=4 790:u32=1"}},
    {"selfview_on", CALL(return controller_pbx_set_selfview(7, true);), AT_ALL, true, {"791 SELFVIEW_ON 769:u32=7"}},
    {"selfview_off", CALL(return controller_pbx_set_selfview(7, false);), AT_ALL, true,
     {"792 SELFVIEW_OFF 769:u32=7"}},
    {"call_layout", CALL(return controller_pbx_set_call_layout(7, 3) && controller_pbx_set_call_layout(7, 7);),
     AT_0_15, true, {"530 SET_CALL_LAYOUT 769:u32=7 802:u32=2", "530 SET_CALL_LAYOUT 769:u32=7 802:u32=0"}},
    {"call_layout_older_pbx", CALL(return controller_pbx_set_call_layout(7, 3);), AT_0_14, true, {}},
    {"new_call", CALL(return controller_pbx_new_call();), AT_ALL, true, {"513 NEWCALL"}},
    {"home", CALL(return controller_pbx_home();), AT_ALL, true, {"514 HOME"}},
    {"audio_mute", CALL(return controller_pbx_audio_mute();), AT_ALL, true, {"516 AUDIO_MUTE"}},
    {"video_mute", CALL(return controller_pbx_video_mute();), AT_ALL, true, {"517 VIDEO_MUTE"}},
    {"offhook_action", CALL(controller_pbx_send_offhook_action(520); return true;), AT_ALL, true, {"520 HEADSET"}},
    {"update_handset", CALL(return controller_pbx_update_handset(2);), AT_ALL, true,
     {"518 UPDATE_HANDSET 268:u32=2"}},
    {"update_headset", CALL(return controller_pbx_update_headset(1);), AT_ALL, true,
     {"522 UPDATE_HEADSET 272:u32=1"}},
    {"select_line", CALL(return controller_pbx_select_line(3, 1);), AT_ALL, true,
     {"773 SELECT_LINE 513:u32=3 519:u32=1"}},
    {"dnd_on", CALL(return controller_pbx_dnd_on();), AT_ALL, true, {"769 DND_ON"}},
    {"dnd_off", CALL(return controller_pbx_dnd_off();), AT_ALL, true, {"768 DND_OFF"}},
    {"dnd_timed", CALL(return controller_pbx_dnd_timed(1798000000123ull);), AT_0_15, true,
     {"769 DND_ON 317:u64=1798000000123"}},
    {"dnd_timed_older_pbx", CALL(return controller_pbx_dnd_timed(1798000000123ull);), AT_0_6 | AT_0_14, false, {}},
    {"forward_to_number", CALL(static const qz_wchar n[] = {'0', '1', '2', ' ', 0x80000000u | '3', 0};
                               return controller_pbx_enable_call_forwarding(3, n);),
     AT_ALL | AT_0_14, true, {"780 SET_CALL_FORWARDING 261:u32=3 262:s8=\"012 <b>3</b>\""}},
    {"forward_to_mobile", CALL(static const qz_wchar n[] = {'9', 0};
                               return controller_pbx_enable_call_forwarding(2, n);),
     AT_ALL, true, {"780 SET_CALL_FORWARDING 261:u32=2"}},
    {"forwarding_off", CALL(return controller_pbx_disable_call_forwarding();), AT_ALL, true,
     {"780 SET_CALL_FORWARDING 261:u32=0"}},

    // Dialling.
    {"dial_uid", CALL(return controller_pbx_dial_uid(driver_uid, 1);), AT_ALL, true,
     {"790 DIAL_BY_UID 791:u32=1 2852:bytes=0102030405060708090a0b0c0d0e0f"}},
    {"dial_contact", CALL(return controller_pbx_dial_contact(1, 5, &driver_number, 1, 77);), AT_ALL, true,
     {"2052 DIAL_CONTACT 2560:u32=77 791:u32=1 2945:u32=1 2824:u32=5 2838{2842:s8=\"+44 1001\"}"}},
    {"dial_contact_recent", CALL(return controller_pbx_dial_contact(3, 5, &driver_number, 1, 77);), AT_ALL, true,
     {"2052 DIAL_CONTACT 2560:u32=77 791:u32=1 2945:u32=3 2824:u32=5"}},
    {"dial_recent", CALL(return controller_pbx_dial_recent(9, 0, CONTROLLER_PBX_NO_LIST, 78) &&
                                controller_pbx_dial_recent(9, 0, 4, 78);),
     AT_ALL, true,
     {"2052 DIAL_CONTACT 2560:u32=78 791:u32=0 2945:u32=3 2824:u32=9 2566:u32=1",
      "2052 DIAL_CONTACT 2560:u32=78 791:u32=0 2945:u32=3 2824:u32=9 2571:u32=4"}},
    {"dial_favourite", CALL(return controller_pbx_dial_favourite(2, 1);), AT_ALL, true,
     {"2052 DIAL_CONTACT 791:u32=1 2945:u32=4 2824:u32=2"}},
    {"dial_im_member", CALL(return controller_pbx_dial_im_member(0x0102030405060708ull, 9, 1, 79);), AT_ALL, true,
     {"2052 DIAL_CONTACT 2560:u32=79 2945:u32=20 2824:bytes=010203040506070800000009 791:u32=1"}},
    {"dial_uri", CALL(static const qz_wchar uri[] = {'s', 'i', 'p', ':', 'a', '@', 'b', 0};
                      return controller_pbx_dial_uri(uri, 2840, 1, 80);),
     AT_ALL, true, {"2052 DIAL_CONTACT 2560:u32=80 2945:u32=0 791:u32=1 2840{2842:s8=\"sip:a@b\"}"}},
    {"join_scheduled_conference", CALL(return controller_pbx_join_scheduled_conference(55, 1, 81);), AT_ALL, true,
     {"783 JOIN_SCHEDULED_CONF 2560:u32=81 791:u32=1 705:u32=55"}},
    {"dial_vvm_pilot", CALL(return controller_pbx_dial_vvm_pilot(82);), AT_ALL, true,
     {"786 DIAL_VVM_PILOT 2560:u32=82"}},
    // Request id 0 draws one; the counter never gives 0xFFFFFFFF or 0.
    {"request_id_drawn", CALL(controller_pbx_contact_request_id = 0xFFFFFFFDu;
                              return controller_pbx_dial_vvm_pilot(0) && controller_pbx_dial_vvm_pilot(0);),
     AT_ALL, true, {"786 DIAL_VVM_PILOT 2560:u32=4294967294", "786 DIAL_VVM_PILOT 2560:u32=1"}},
    {"send_digits", CALL(static const qz_wchar d[] = {'1', '2', '*', 0};
                         return controller_pbx_send_digits(d, 0);),
     AT_ALL, true, {"515 DIGIT 791:u32=0 1536:u32=49 1536:u32=50 1536:u32=42"}},
    {"call_number", CALL(static const qz_wchar d[] = {'1', '2', '3', 0};
                         return controller_pbx_call_number(d, 1);),
     AT_ALL, true, {"515 DIGIT 791:u32=1 1536:u32=49 1536:u32=50 1536:u32=51 1536:u32=2147483683"}},
    {"call_empty_number", CALL(static const qz_wchar d[] = {0}; return controller_pbx_call_number(d, 1);), AT_ALL,
     true, {}},
    {"dtmf_digit", CALL(return controller_pbx_send_dtmf_digit(5);), AT_ALL, true,
     {"1872 TELEPHONY_EVENT_START 1538:u32=5 1537:u32=*", "1873 TELEPHONY_EVENT_END 1538:u32=5 1537:u32=*"}},

    // Contact lists, favourites and history.
    {"open_contact_list", CALL(controller_pbx_open_contact_list(); return true;), AT_ALL, true, {"772 OPEN_CONTACTS"}},
    {"fetch_directory", CALL(static const qz_wchar s[] = {'a', 'n', 'n', 0};
                             return controller_pbx_fetch_contacts(1, 90, 2, 0, 30, s, CONTROLLER_PBX_NO_LIST, 6, 128);),
     AT_ALL, true,
     {"2048 GET_CONTACT_LIST 2562:u32=1 2560:u32=90 2561:u32=2 2563:u32=0 2564:u32=30 2565:s8=\"ann\" 2567:u32=6 "
      "2568:u32=128 2566:u32=1 2569:u32=1"}},
    {"fetch_recent_calls", CALL(static const qz_wchar s[] = {'a', 'n', 'n', 0};
                                return controller_pbx_fetch_contacts(3, 91, 0, 0, 40, s, 4, 6, 0);),
     AT_ALL, true, {"2048 GET_CONTACT_LIST 2562:u32=3 2560:u32=91 2563:u32=0 2564:u32=40 2571:u32=4"}},
    {"subscribe_conversations", CALL(return controller_pbx_subscribe_contacts(7, 92, 3, 10, 20, 128, 0, 0xFFFFFFFFu) &&
                                            controller_pbx_subscribe_contacts(7, 93, 0, 0, 20, 0, 0, 17);),
     AT_ALL, true,
     {"2048 GET_CONTACT_LIST 2562:u32=7 2560:u32=92 2561:u32=3 2563:u32=10 2564:u32=20 2565:s8=\"\" 2567:u32=128 "
      "2566:u32=1 2569:u32=1",
      "2048 GET_CONTACT_LIST 2562:u32=7 2560:u32=93 2563:u32=0 2564:u32=20 2565:s8=\"\" 2566:u32=1 2569:u32=1 "
      "2948:u32=17"}},
    {"close_contact_list", CALL(return controller_pbx_close_contact_list(1, 0) &&
                                       controller_pbx_close_contact_list(1, 4);),
     AT_ALL, true, {"2050 CLOSE_CONTACT_LIST 2562:u32=1", "2050 CLOSE_CONTACT_LIST 2562:u32=1 2571:u32=4"}},
    {"fetch_detail", CALL(static const qz_wchar s[] = {'b', 'o', 0};
                          return controller_pbx_fetch_detailed_contact(1, 94, 1, 12, s, CONTROLLER_PBX_NO_LIST) &&
                                 controller_pbx_fetch_detailed_contact(2, 94, 1, 12, nullptr, 4);),
     AT_ALL, true,
     {"2049 GET_CONTACT_DETAIL 2945:u32=1 2560:u32=94 2561:u32=1 2565:s8=\"bo\" 2824:u32=12 2566:u32=1 2569:u32=1",
      "2049 GET_CONTACT_DETAIL 2945:u32=2 2560:u32=94 2561:u32=1 2565:s8=\"\" 2824:u32=12 2571:u32=4"}},
    {"fetch_detail_by_uid", CALL(return controller_pbx_fetch_detailed_contact_by_user_uid(1, 95, 1, driver_uid);),
     AT_ALL, true,
     {"2049 GET_CONTACT_DETAIL 2560:u32=95 2945:u32=1 2561:u32=1 2852:bytes=0102030405060708090a0b0c0d0e0f"}},
    {"fetch_detail_of_member", CALL(return controller_pbx_fetch_detailed_im_contact(96, 0x0102030405060708ull, 3);),
     AT_ALL, true, {"2049 GET_CONTACT_DETAIL 2560:u32=96 2945:u32=20 2824:bytes=010203040506070800000003"}},
    {"add_favourite", CALL(return controller_pbx_add_favourite(1, 12, &driver_number);), AT_ALL, true,
     {"2053 ADD_AS_FAVOURITE 2945:u32=1 2824:u32=12 2838{2842:s8=\"+44 1001\"}"}},
    {"delete_favourite", CALL(return controller_pbx_delete_favourite(12);), AT_ALL, true,
     {"2054 REMOVE_FAVOURITE 2824:u32=12"}},
    {"conversation_favourite", CALL(return controller_pbx_add_conversation_favourite(0x0102030405060708ull) &&
                                           controller_pbx_remove_conversation_favourite(0x0102030405060708ull);),
     AT_ALL, true,
     {"2053 ADD_AS_FAVOURITE 2945:u32=7 2824:u64=72623859790382856 2561:u32=3",
      "2054 REMOVE_FAVOURITE 2945:u32=7 2824:u64=72623859790382856"}},
    {"new_personal_contact", CALL(return controller_pbx_new_personal_contact(&driver_contact);), AT_ALL, true,
     {"2056 NEW_CONTACT 2817{2825:s8=\"Ann \u00e9\" 2839{2842:s8=\"07700 900123\"}}"}},
    {"update_personal_contact", CALL(return controller_pbx_update_personal_contact(&driver_contact);), AT_ALL, true,
     {"2057 UPDATE_CONTACT 2817{2824:u32=5 2825:s8=\"Ann \u00e9\" 2839{2842:s8=\"07700 900123\"}}"}},
    {"delete_personal_contact", CALL(return controller_pbx_delete_personal_contact(5);), AT_ALL, true,
     {"2058 REMOVE_CONTACT 2824:u32=5"}},
    {"clear_recent_calls", CALL(return controller_pbx_clear_recent_calls();), AT_ALL, true, {"2055 CLEAR_RECENT_CALLS"}},
    {"clear_missed_call_count", CALL(return controller_pbx_clear_missed_call_count(3);), AT_ALL, true,
     {"2059 CLEAR_MISSED_CALL_COUNT 2834:u32=3"}},
    {"contacts_login", CALL(static const qz_wchar u[] = {'a', 'n', 'n', 0};
                            static const qz_wchar p[] = {'h', 'u', 'n', 't', 'e', 'r', '2', 'x', 0};
                            return controller_pbx_send_contacts_login(u, p) &&
                                   controller_pbx_send_contacts_login(nullptr, p);),
     AT_ALL, true,
     {"257 SETTINGS 3072{3073:s8=\"ann\" 3074:s8=\"hunter2x\"}", "257 SETTINGS 3072{3074:s8=\"hunter2x\"}"}},

    // Devices, media and network reports.
    {"attach_device", CALL(return controller_pbx_attach_device(5, 0x01020304, 2, 0x100, 0x1);), AT_ALL, true,
     {"1536 ATTACH_DEVICE 4:u32=5 294:u32=272 295:u32=33 277:u32=10000 278:u32=7000"}},
    {"update_video_device", CALL(return controller_pbx_update_video_device();), AT_ALL, true,
     {"1540 UPDATE_VIDEO_DEVICE"}},
    {"attach_device_smart_layout", CALL(driver_smart_layout(true);
                                        bool ok = controller_pbx_attach_device(5, 0, 2, 0, 0) &&
                                                  controller_pbx_attach_device(5, 0, 1, 0, 0) &&
                                                  controller_pbx_update_video_device();
                                        driver_smart_layout(false); return ok;),
     AT_0_15, true,
     {"1536 ATTACH_DEVICE 4:u32=5 294:u32=16 295:u32=32 277:u32=10000 278:u32=7000 304{305{313:u32=0 "
      "306:u32=125830200} 305{313:u32=2 306:u32=31457550} 305{313:u32=3 306:u32=92275480} 305{313:u32=4 "
      "306:u32=31457550} 305{313:u32=5 306:u32=62915100} 305{313:u32=1 306:u32=125830200}}",
      "1536 ATTACH_DEVICE 4:u32=5 294:u32=16 295:u32=32 277:u32=10000 278:u32=7000 304{305{313:u32=0 "
      "306:u32=125830200} 305{313:u32=2 306:u32=31457550} 305{313:u32=3 306:u32=92275480} 305{313:u32=4 "
      "306:u32=31457550} 305{313:u32=5 306:u32=62915100}}",
      "1540 UPDATE_VIDEO_DEVICE 304{305{313:u32=0 306:u32=125830200} 305{313:u32=2 306:u32=31457550} 305{313:u32=3 "
      "306:u32=92275480} 305{313:u32=4 306:u32=31457550} 305{313:u32=5 306:u32=62915100}}"}},
    {"attach_audio_device", CALL(return controller_pbx_attach_audio_device(3);), AT_ALL, true,
     {"1539 ATTACH_AUDIO_DEVICE 4:u32=3"}},
    {"detach_device", CALL(return controller_pbx_detach_device(5);), AT_ALL, true, {"1537 REMOVE_DEVICE 4:u32=5"}},
    {"video_fast_update", CALL(return controller_pbx_video_fast_update(0, 2, 11);), AT_ALL, true,
     {"1794 MEDIA_VIDEO_FAST_UPDATE 1281:u32=0 1282:u32=2 1296:u32=11"}},
    {"ack_media_stream", CALL(return controller_pbx_ack_media_stream(0, 6, 11);), AT_ALL, true,
     {"1795 MEDIA_STREAM_ACK 1281:u32=0 1282:u32=6 1296:u32=11"}},
    {"nack_media_stream", CALL(return controller_pbx_nack_media_stream(0, 2, 11, 1);), AT_ALL, true,
     {"1797 MEDIA_STREAM_NACK 1281:u32=0 1282:u32=2 1296:u32=11 1301:u32=1"}},
    {"call_stats", CALL(return controller_pbx_send_call_stats(0, 1, 11, 1, 2, 3, -1, nullptr) &&
                               controller_pbx_send_call_stats(0, 2, 12, 1, 2, 3, 4, &driver_jb);),
     AT_ALL, true,
     {"1796 MEDIA_STATS 1281:u32=0 1282:u32=1 1296:u32=11 1297:u32=1 1298:u32=2 1299:u32=3",
      "1796 MEDIA_STATS 1281:u32=0 1282:u32=2 1296:u32=12 1297:u32=1 1298:u32=2 1299:u32=3 1300:u32=4 1302:u32=10 "
      "1303:u32=11 1304:u32=12 1305:u32=13 1309:u32=14 1310:u32=15 1311:bytes=000000150000001600000017 "
      "1306:bytes=000000180000001900000020 1307:bytes=000000210000002200000023 "
      "1308:bytes=000000240000002500000026"}},
    {"control_camera", CALL(return controller_pbx_control_camera(1, 2, 3);), AT_ALL, true,
     {"1538 FAR_END_CAMERA_CONTROL 1344{1345:u32=1 1346:u32=2 1347:u32=3}"}},
    {"camera_positions", CALL(controller_pbx_send_camera_positions(driver_positions_frame());
                              controller_pbx_send_camera_positions_failed(driver_positions_failed_frame());
                              return true;),
     AT_ALL, true,
     {"788 CAMERA_POSITION 1681:u32=9 1668:u32=1 1680{1682:u32=0 1683:u32=4294967291 1684:u32=6 1685:u32=7} "
      "1680{1682:u32=1 1683:u32=1 1684:u32=2 1685:u32=3}",
      "789 CAMERA_POSITION_FAILED 1681:u32=9 1669:u32=2"}},
    {"report_peripherals", CALL(return driver_report_peripherals();), AT_ALL, true,
     {"2816 REPORT_PERIPHERALS 4864{4865:u32=1 4866{4867:u32=0 4868:raw=\"Mic \u00e9\" 4870:raw=\"046d:0825\"} "
      "4866{4867:u32=1 4868:raw=\"Speaker\" 4869:raw=\"8086:a348\"} 4866{4867:u32=2 4868:raw=\"Camera\"}}"}},
    {"report_aec_latency", CALL(return controller_pbx_report_aec_latency(42);), AT_ALL, true,
     {"2817 REPORT_AEC_STATS 5376:u32=42"}},
    {"media_tunnel_state", CALL(return controller_pbx_report_media_tunnel_state(2, 5, 2, "peer-7") &&
                                       controller_pbx_report_media_tunnel_state(2, 6, 3, "peer-7");),
     AT_ALL, true,
     {"1921 REPORT_MEDIA_TUNNEL_STATE 1425:u32=2 1426:u32=5 1431:u32=2 1432:s8=\"peer-7\"",
      "1921 REPORT_MEDIA_TUNNEL_STATE 1425:u32=2 1426:u32=6 1431:u32=3"}},
    {"tunnel_stats", CALL(return driver_tunnel_stats();), AT_ALL, true,
     {"1922 REPORT_TUNNEL_STATS 1441:u32=1 1442:u32=44 1451:u32=100 1446:bytes=ffff0014 "
      "1447:bytes=000004b000000006 1448:bytes=000003e800000005 1449:bytes=0001ffff000000000000 1450:u32=2"}},

    // Settings, status, invitations, voicemail and the item-less requests.
    {"save_settings", CALL(return controller_pbx_save_settings();), AT_ALL, true,
     {"257 SETTINGS 3072{3075{9:u32=2 5{2003:u32=1 2002:u32=2} 6{4005:u32=3 4006:u32=4} 7{3001:u32=5 3006:u32=6}}}"}},
    {"set_status", CALL(return controller_pbx_set_status(1) && controller_pbx_set_status(4) &&
                               controller_pbx_set_status_typing(0x0102030405060708ull);),
     AT_ALL, true,
     {"524 STATUS 276:u32=1", "524 STATUS 276:u32=4 314:u64=0", "524 STATUS 276:u32=4 314:u64=72623859790382856"}},
    {"invite_guest", CALL(static const qz_wchar e[] = {'j', 'o', 0xe9, '@', 'e', 'x', '.', 'o', 'r', 'g', 0};
                          return controller_pbx_invite_guest(e, 2);),
     AT_ALL | AT_0_14, true, {"527 INVITE_USER 384:s8=\"jo\u00e9@ex.org\" 386:u32=2"}},
    {"apns_token", CALL(static const uint8_t t[] = {0xde, 0xad, 0xbe, 0xef};
                        return controller_pbx_send_apns_token(t, sizeof t);),
     AT_ALL, true, {"528 SET_APN_TOKEN 285:bytes=deadbeef"}},
    {"open_messages", CALL(return controller_pbx_open_messages(6, 0, 30);), AT_ALL, true,
     {"2304 TUNNEL_OPEN 3330:u32=1 3329:u32=6", "tunnel=6 VVM_GET_MESSAGES 3584:u32=2560 2563:u32=0 2564:u32=30"}},
    {"read_message", CALL(return controller_pbx_read_message(6, 21);), AT_ALL, true,
     {"tunnel=6 VVM_MARK_AS_READ 3584:u32=2561 3969:u32=21"}},
    {"delete_message", CALL(return controller_pbx_delete_message(6, 21);), AT_ALL, true,
     {"tunnel=6 VVM_DELETE_MESSAGE 3584:u32=2562 3969:u32=21"}},
    {"close_messages", CALL(return controller_pbx_close_messages(6);), AT_ALL, true,
     {"2305 TUNNEL_CLOSE 3330:u32=1 3329:u32=6"}},
    {"change_mailbox_greeting", CALL(return controller_pbx_change_mailbox_greeting();), AT_ALL, true,
     {"782 CHANGE_MAILBOX_GREETING"}},
    {"open_external_mailbox", CALL(return controller_pbx_open_external_mailbox();), AT_ALL, true,
     {"781 OPEN_EXTERNAL_MAILBOX"}},
    {"manage_conferences", CALL(return controller_pbx_manage_conferences();), AT_ALL, true,
     {"784 MANAGE_CONFERENCES"}},
    {"open_support", CALL(return controller_pbx_open_support();), AT_ALL, true, {"785 SUPPORT"}},
    {"start_bandwidth_test", CALL(controller_pbx_start_bandwidth_test(); return true;), AT_ALL, true,
     {"787 START_BANDWIDTH_TEST"}},
    {"im_acknowledge", CALL(return controller_pbx_im_acknowledge(33);), AT_ALL, true,
     {"3095 IM_RESPONSE_ACK 5216:u32=33"}},
    {"firmware_reports", CALL(return controller_pbx_send_firmware_download_status() &&
                                     controller_pbx_report_cached_firmware();),
     AT_ALL, true, {}},
};
