// What the page sends to native code: the arguments of a call (the first byte picks the command of
// the table) decoded against its declared arguments, and the profile records, locks, rules and
// condition texts that the profile commands read from them. Every reader answers a value or an
// error text and never throws; what a reader accepts, the command body that uses it can read as the
// types it was checked for, and a condition read converts back to a text that reads again alike.
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "ui/commands/dispatch/args.h"
#include "ui/commands/dispatch/command_table.h"
#include "ui/commands/profiles/conversions.h"

namespace {

namespace cmds = vantrel_ui_commands;
namespace cv = vantrel_ui_commands::conversions;
using nlohmann::json;

// The fields a create or update body reads back after its reader accepted the record.
void read_profile_fields(const json& data) {
  if (data.contains("name")) (void)data.at("name").get<std::string>();
  if (data.contains("id")) (void)data.at("id").get<std::string>();
  if (data.contains("priority")) (void)data.at("priority").get<std::uint32_t>();
  for (const char* list : {"sync_device_ids", "accountability_partner_user_ids"})
    if (data.contains(list))
      for (const auto& id : data.at(list)) (void)id.get<std::string>();
  if (data.contains("require_partner_approval")) (void)data.at("require_partner_approval").get<bool>();
  if (data.contains("rules")) (void)cv::rules_data_to_proto(data.at("rules"));
  if (data.contains("lock")) (void)cv::lock_data_to_proto(data.at("lock"));
  if (auto it = data.find("activation_condition"); it != data.end() && it->is_string())
    (void)cv::string_to_condition_expression(it->get<std::string>());
  for (const char* any : {"youtube_suggestions_settings", "reddit_distraction_settings",
                          "instagram_distraction_settings", "youtube_channel_rules"})
    if (auto it = data.find(any); it != data.end()) (void)cv::value_to_opt_json_string(&*it);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto table = cmds::command_table();
  const auto& command = table[data[1] % table.size()];
  switch (data[0] % 6) {
    case 0: {  // the frame's argument decoding of one command
      auto body = json::parse(text, nullptr, false);
      if (body.is_discarded()) return 0;
      if (auto decoded = cmds::decode_args(command, cmds::InvokeBody::of_json(std::move(body)))) {
        if (!decoded->is_object()) std::abort();
        for (const auto& [key, value] : decoded->items()) {
          auto arg = std::find_if(command.args.begin(), command.args.end(),
                                  [&, &key = key](const cmds::ArgSpec& a) { return a.key == key; });
          if (arg == command.args.end() || cmds::kind_mismatch(*arg, value)) std::abort();
        }
      }
      (void)cmds::decode_args(command, cmds::InvokeBody::of_bytes(text));
      return 0;
    }
    case 1:
    case 2: {  // a profile record as create and update read it
      auto value = json::parse(text, nullptr, false);
      if (value.is_discarded()) return 0;
      auto record =
          data[0] % 6 == 1 ? cv::read_create_profile_data(value) : cv::read_update_profile_data(value);
      if (record) read_profile_fields(*record);
      return 0;
    }
    case 3: {  // a lock
      auto value = json::parse(text, nullptr, false);
      if (value.is_discarded()) return 0;
      if (auto lock = cv::read_lock_data(value)) (void)cv::lock_data_to_proto(*lock);
      return 0;
    }
    case 4: {  // a condition text, read, written for the page and read again
      auto expr = cv::string_to_condition_expression(text);
      if (expr && *expr) {
        auto again = cv::string_to_condition_expression(cv::expr_to_ui_json(**expr));
        if (!again || !*again || !google::protobuf::util::MessageDifferencer::Equals(**expr, **again))
          std::abort();
      }
      return 0;
    }
    default: {  // a block list's edit
      auto value = json::parse(text, nullptr, false);
      if (value.is_discarded()) return 0;
      if (auto list = cv::read_update_block_list(value))
        for (const auto& [key, field] : list->items())
          (void)field.dump(-1, ' ', false, json::error_handler_t::replace);
      return 0;
    }
  }
}
