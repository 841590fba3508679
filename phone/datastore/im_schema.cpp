/*
 * Keeps all the SQL of the message store as constant data: the statements that create its tables,
 * the named statements that read and write rows, the deletes that empty it, and the steps that
 * bring an older file up to date. The parts depend on each other through column order and column
 * names, so a change to one table usually has to be made in several of them. Create statements use
 * "if not exists" and so leave an existing table as it is; a new column reaches old files through
 * a migration step alone. No code here opens or changes a database.
 */
#include "phone/datastore/im_schema.h"

namespace qz::phone::datastore {

// Columns added by migrations are the last of their tables, so that a
// migrated file and a new one read the same with "select *".
const char *const datastore_tables[DATASTORE_TABLE_COUNT] = {
    "create table if not exists conversations (id int primary key not null, type int not null, title text, "
    "description text, avatar_type int, avatar_colour int, avatar_initials text, cloud_message_count int, "
    "unread_messages int, aggregate_delivered_index int, aggregate_read_index int, last_activity int, flags int, "
    "permitted_actions int, change_sequence int, ecapi_change_sequence int, encryption_key blob);",
    "create table if not exists members (conversation_id int not null, member_index int not null, user_uid blob, "
    "address text, display_address text, name text, avatar_type int, avatar_colour int, avatar_initials text, "
    "has_presence int, cloud_read_index int, cloud_delivered_index int, read_index int, flags int, "
    "for_preview int not null, unique(conversation_id, for_preview, member_index));",
    "create table if not exists messages (conversation_id int not null, message_index int not null, "
    "cloud_index int, local int, state int, type int, timestamp int, origin int, payload_string text, "
    "attachment_id text, attachment_iv blob, attachment_hash blob, attachment_index int, attachment_path text, "
    "attachment_state int, attachment_meta text, attachment_preview blob, attachment_preview_path text, "
    "attachment_max_file_size int, interstice_subject_index int, interstice_object_index int, "
    "interstice_title text, interstice_conv_flags int, interstice_call_outcome int, "
    "interstice_call_redirect_reason int, interstice_call_media_status int, interstice_call_duration int, "
    "interstice_call_start_time int, interstice_subject_number text, interstice_subject_display_number text, "
    "interstice_subject_label text, interstice_object_number text, interstice_object_display_number text, "
    "interstice_object_label text, interstice_original_target_number text, "
    "interstice_original_target_display_number text, interstice_original_target_label text, "
    "interstice_original_target_display_name text, for_preview int not null, metadata text, "
    "unique(conversation_id, for_preview, message_index));",
    "create table if not exists conversation_contacts (type int not null, contact_index int not null, "
    "conversation_id int not null, conversation_type int not null, title text not null, "
    "last_activity int not null, avatar_type int, avatar_colour int, avatar_initials text, has_presence int, "
    "unread_messages int not null, flags int not null, member_flags int not null, user_uid blob, "
    "primary key(type, contact_index));",
    "create table if not exists recent_contacts (type int not null, contact_index int not null, "
    "recent_id int not null, display_name text not null, user_uid blob, start_time int not null, "
    "duration int not null, outcome int not null, count int not null, media_status int not null, "
    "number text not null, number_type int not null, number_display text, avatar_type int, avatar_colour int, "
    "avatar_initials text, primary key(type, contact_index));",
    "create table if not exists im_search_views (type int not null, total_entries int not null, "
    "badge_count int not null, clear_timestamp int not null, unique(type));",
    "create table if not exists action_queue (id int not null, type int not null, conversation_id int not null, "
    "message_index int not null, unique(id));",
    "create table if not exists endpoint (user_uid blob, user_display_name text, avatar_type int, "
    "avatar_color int, avatar_initials text, number text, capabilities int, org_name text, plan_name text, "
    "storage_limit_self int, storage_limit_org int, storage_used_self int, storage_used_org int, "
    "max_file_size int, dnd_end_time int, evsip_major int default 0, evsip_minor int default 0);",
    "create table if not exists contacts (conversation_id int not null, member_index int not null, "
    "user_uid blob, duologue int, email text, avatar_type int, avatar_colour int, avatar_initials text, "
    "name text, unique(conversation_id, member_index));",
    "create table if not exists contact_numbers (conversation_id int not null, member_index int not null, "
    "type int not null, label text, number text, display_number text, "
    "foreign key(conversation_id, member_index) references contacts(conversation_id, member_index) "
    "on delete cascade);",
    "create index if not exists contact_numbers_fk  on contact_numbers(conversation_id, member_index);",
    "create table if not exists conferences (uid text not null, start int not null, summary text not null, "
    "detail text, unique(uid, start));",
    "create table if not exists custom_avatars (key_type int not null, uid blob not null, "
    "conversation_id int not null, change_sequence int not null, type int not null, "
    "unique(key_type, uid, conversation_id));",
};

// Each entry gives a name, the SQL and its number of parameters, which must agree with the
// placeholders. The conversation and member inserts name no columns, so they bind in table order
// and fail once a column is added. Message inserts bind type fifth and state sixth, while "select
// *" returns state before type. "Insert or replace" deletes the conflicting row first: a stub
// written over an attachment message leaves the attachment columns null. Table endpoint has no
// unique key, so a second insert adds a row unless the delete ran before. The cull keeps rows
// whose cloud_index is null, because null != ?2 is not true.
const datastore_statement datastore_ops[DATASTORE_OP_COUNT] = {
    {"conversation-insert", "insert or replace into conversations values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);", 17},
    {"conversation-select", "select * from conversations where id = ?;", 1},
    {"member-insert", "insert or replace into members values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);", 15},
    {"member-select", "select * from members where conversation_id = ? and for_preview = ?;", 2},
    {"member-preview-delete", "delete from members where conversation_id = ? and for_preview = 1;", 1},
    {"message-insert-stub",
     "insert or replace into messages(  conversation_id,  message_index,  cloud_index,  local,  type,  state,  "
     "timestamp,  for_preview,  metadata) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9);",
     9},
    {"message-insert-string",
     "insert or replace into messages(  conversation_id,  message_index,  cloud_index,  local,  type,  state,  "
     "timestamp,  for_preview,  origin,  payload_string,  metadata) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
     "?10, ?11);",
     11},
    {"message-insert-attachment",
     "insert or replace into messages(  conversation_id,  message_index,  cloud_index,  local,  type,  state,  "
     "timestamp,  for_preview,  origin,  payload_string,  attachment_id,  attachment_iv,  attachment_hash,  "
     "attachment_index,  attachment_path,  attachment_meta,  attachment_state,  attachment_preview,  "
     "attachment_preview_path,  attachment_max_file_size,  metadata) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
     "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21);",
     21},
    {"message-insert-interstice",
     "insert or replace into messages(  conversation_id,  message_index,  cloud_index,  local,  type,  state,  "
     "timestamp,  for_preview,  interstice_subject_index,  interstice_object_index,  interstice_title,  "
     "interstice_conv_flags,  metadata) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
     13},
    {"message-insert-interstice-call",
     "insert or replace into messages(  conversation_id,  message_index,  cloud_index,  local,  type,  state,  "
     "timestamp,  for_preview,  interstice_subject_index,  interstice_call_outcome,  "
     "interstice_call_redirect_reason,  interstice_call_media_status,  interstice_call_duration,  "
     "interstice_call_start_time,  interstice_subject_number,  interstice_subject_display_number,  "
     "interstice_subject_label,  interstice_object_number,  interstice_object_display_number,  "
     "interstice_object_label,  interstice_original_target_number,  interstice_original_target_display_number,  "
     "interstice_original_target_label,  interstice_original_target_display_name,  metadata) values (?, ?, ?, ?, "
     "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
     25},
    {"message-select-recent",
     "select * from messages where  conversation_id = ? and for_preview = 0 order by message_index desc limit 250;", 1},
    {"message-update-cloud-index",
     "update messages set  cloud_index = ?1 where for_preview = 0 and conversation_id = ?2 and message_index = ?3;",
     3},
    {"message-preview-delete", "delete from messages where conversation_id = ? and for_preview = 1;", 1},
    {"message-preview-select", "select * from messages where conversation_id = ? and for_preview = 1 limit 1;", 1},
    {"message-cull-except", "delete from messages where conversation_id = ?1 and cloud_index != ?2 and for_preview = 0;",
     2},
    {"conversation-contact-insert",
     "insert or replace into conversation_contacts( type, contact_index, conversation_id, conversation_type, "
     "title, last_activity, avatar_type, avatar_colour, avatar_initials, has_presence, unread_messages, flags, "
     "member_flags, user_uid) values (?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
     14},
    {"conversation-contacts-clear", "delete from conversation_contacts where type = ?;", 1},
    {"conversation-contacts-select",
     "select * from conversation_contacts as c  where c.type = ? order by c.contact_index asc;", 1},
    {"recent-contact-insert",
     "insert or replace into recent_contacts( type, contact_index, recent_id, display_name, user_uid, "
     "start_time, duration, outcome, count, media_status, number, number_type, number_display, avatar_type, "
     "avatar_colour, avatar_initials) values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
     16},
    {"recent-contacts-clear", "delete from recent_contacts where type = ?;", 1},
    {"recent-contacts-select", "select * from recent_contacts  where type = ? order by contact_index asc;", 1},
    {"im-search-view-insert",
     "insert or replace into im_search_views( type, total_entries, badge_count, clear_timestamp) values "
     "(?,?,?,?);",
     4},
    {"im-search-view-select", "select * from im_search_views where type = ?;", 1},
    {"action-queue-select", "select * from action_queue order by id asc;", 0},
    {"action-queue-insert",
     "insert into action_queue( id, type, conversation_id, message_index) values (?,?,?,?);", 4},
    {"action-queue-delete", "delete from action_queue where id = ?;", 1},
    {"endpoint-select", "select * from endpoint limit 1;", 0},
    {"endpoint-insert",
     "insert into endpoint( user_uid, user_display_name, avatar_type, avatar_color, avatar_initials, number, "
     "capabilities, org_name, plan_name, storage_limit_self, storage_limit_org, storage_used_self, "
     "storage_used_org, max_file_size, dnd_end_time, evsip_major, evsip_minor) values "
     "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);",
     17},
    {"endpoint-delete", "delete from endpoint where 1;", 0},
    {"contacts-select", "select * from contacts where conversation_id = ?1;", 1},
    {"contact-select", "select * from contacts where conversation_id = ?1 and member_index = ?2;", 2},
    {"contact-insert",
     "insert or replace into contacts( conversation_id, member_index, user_uid, duologue, email, avatar_type, "
     "avatar_colour, avatar_initials, name) values (?, ?, ?, ?, ? ,?, ?, ?, ?);",
     9},
    {"contact-numbers-select", "select * from contact_numbers where conversation_id = ?1 and member_index = ?2;", 2},
    {"contact-numbers-insert",
     "insert or replace into contact_numbers( conversation_id, member_index, type, label, number, "
     "display_number) values (?, ?, ?, ?, ?, ?);",
     6},
    {"conference-insert", "insert or replace into conferences( uid, start, summary, detail) values (?1,?2,?3,?4);", 4},
    {"conference-select", "select summary, detail from conferences where 1;", 0},
    {"avatar-insert",
     "insert or replace into custom_avatars( key_type, uid, conversation_id, change_sequence, type) values "
     "(?1,?2,?3,?4,?5);",
     5},
    {"avatar-select", "select key_type, uid, conversation_id, change_sequence, type from custom_avatars where 1;", 0},
};

// Rows go but tables stay, so the store can be used again without being recreated.
// datastore_clear::exec runs these in array order and stops at the first that fails with ERROR_IO;
// the worker then rolls its transaction back, so a failure at the ninth statement also restores
// the eight tables emptied before it. A new table needs its own delete here and a larger array
// size, or its rows outlive a clear. Deleting contacts may already remove their contact_numbers
// through the cascade, but SQLite does that only where foreign keys are enabled, so the explicit
// delete empties that table in either case.
const char *const datastore_clear_statements[12] = {
    "DELETE FROM messages;",        "DELETE FROM members;",  "DELETE FROM conversations;",
    "DELETE FROM conversation_contacts;", "DELETE FROM recent_contacts;", "DELETE FROM im_search_views;",
    "DELETE FROM action_queue;",    "DELETE FROM endpoint;", "DELETE FROM contacts;",
    "DELETE FROM contact_numbers;", "DELETE FROM conferences;", "DELETE FROM custom_avatars;",
};

namespace {

// Each step names the version it starts from, the version it leaves, and its changes. A step
// starts where the one before it ended: a file at 71 needs 71 to 72, which adds user_uid, then 72
// to 73, which drops avatars. SQLite appends an added column at the end of the table, so
// evsip_major must come before evsip_minor, as in the create statement. Type and default have to
// match that statement too: existing endpoint rows read 0 for both evsip columns, while existing
// messages read null for metadata. A column that is "not null" could be added only with a default
// that is not null.
const sqlite_migration_step migrations[] = {
    {69, 70, {{SQLITE_MIGRATION_ADD_COLUMN, "endpoint", "evsip_major int default 0"},
              {SQLITE_MIGRATION_ADD_COLUMN, "endpoint", "evsip_minor int default 0"}}},
    {70, 71, {{SQLITE_MIGRATION_ADD_COLUMN, "messages", "metadata text"}}},
    {71, 72, {{SQLITE_MIGRATION_ADD_COLUMN, "conversation_contacts", "user_uid blob"}}},
    {72, 73, {{SQLITE_MIGRATION_DROP_TABLE, "avatars", nullptr}}},
};

// The number of steps is the size of the whole array divided by the size of one element, four at
// present, so a step appended above is counted without an edit here. This works only while
// migrations is a real array in scope; given a pointer, the same division would yield a wrong
// count. The chain holds the address of the steps and not a copy, which is valid because both
// objects have static storage and last as long as the process. It has no step that starts below
// 69, so a file older than that finds no starting point in it.
const sqlite_migration_chain datastore_migration_chain = {migrations, sizeof migrations / sizeof migrations[0]};

}  // namespace

}  // namespace qz::phone::datastore

// The chain sits in an unnamed namespace and cannot be named from another source file, so this
// function is how other code gets at it. The qualified name still resolves here because members of
// an unnamed namespace are visible through the namespace around it within the same file. Every
// call returns the same address, never null, and the caller must not free it. The call only hands
// out the description of the steps: it neither opens a database nor applies a change. The data is
// constant, so reading it from the loop's thread and the worker's at once needs no lock.
const sqlite_migration_chain *datastore_get_migrations() { return &qz::phone::datastore::datastore_migration_chain; }
