/*
 * Builds the channel's request messages as JSON and sends three of them. The status query and the
 * run command go out through write without waiting for a reply. The menu-items request waits
 * through request and flattens the reply's "menu_items" into one string map per item. Each builder
 * sets message_type and its own fields on the given target and returns true; the channel methods
 * build into a fresh json first.
 */
#include "IpcChannelRequests.h"

#include "IpcChannelJson.h"

#include <climits>
#include <cmath>
#include <map>
#include <vector>

using nlohmann::json;

namespace {

// The menu request waits at most this long for its reply.
constexpr int menuItemsTimeoutMs = 1000;

// A menu item number as a 32-bit integer: fractions cut off, booleans as 0 or 1. A number beyond
// the range is held at its end rather than converted into undefined behaviour.
int itemNumber(const json& value)
{
    // Only a floating value can fall outside int; integers and booleans go straight to get<int>.
    // For example, 3.9 gives 3, -2.5 gives -2, 1e12 gives INT_MAX, and NaN gives 0.
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isnan(number))
            return 0;
        // Infinity also lands here or in the next test.
        if (number >= static_cast<double>(INT_MAX))
            return INT_MAX;
        if (number <= static_cast<double>(INT_MIN))
            return INT_MIN;
        return static_cast<int>(number);
    }
    return value.get<int>();
}

} // namespace

bool IpcChannelJson::sendQueryStatus(const std::string& path)
{
    json message;
    queryStatusRequest(path, message);
    return write(message);
}

bool IpcChannelJson::sendSublimeRun(const std::string& full, const std::string& cmd, const std::string& native)
{
    // The run and menu requests give up before building anything when not connected; the status
    // query leaves that to write.
    if (!isConnected())
        return false;
    json message;
    sublimeRunRequest(full, cmd, native, message);
    return write(message);
}

bool IpcChannelJson::getMenuItems(const std::string& path, std::vector<std::map<std::string, std::string>>& records,
                                  bool bg)
{
    if (!isConnected())
        return false;
    json message;
    menuItemsRequest(path, message);
    // These fields go on top of the ones menuItemsRequest sets.
    message["details"] = true;
    message["sync"] = true;
    message["bg"] = bg;
    json reply;
    if (!request(message, reply, menuItemsTimeoutMs))
        return false;

    // Records are cleared only once a reply has come, so a failed request leaves the caller's
    // records as they were.
    records.clear();
    // A reply without menu_items gets a null member here, which yields no records.
    json& menuItems = reply["menu_items"];
    std::vector<const json*> items;
    // For an array, each element is one item; for an object, each member value is one item, in key
    // order; any other non-null value is a single item.
    if (menuItems.is_array() || menuItems.is_object()) {
        for (const json& item : menuItems)
            items.push_back(&item);
    } else if (!menuItems.is_null()) {
        items.push_back(&menuItems);
    }
    for (const json* item : items) {
        std::map<std::string, std::string> record;
        // An item that is not an object still gives a record, holding only the path.
        if (item->is_object()) {
            if (item->contains("id"))
                record["id"] = std::to_string(itemNumber(item->at("id")));
            if (item->contains("id_string"))
                record["id_string"] = item->at("id_string").get<std::string>();
            if (item->contains("text"))
                record["text"] = item->at("text").get<std::string>();
            if (item->contains("icon_id"))
                record["icon_id"] = std::to_string(itemNumber(item->at("icon_id")));
        }
        record["path"] = path;
        records.push_back(std::move(record));
    }
    return true;
}

bool queryStatusRequest(const std::string& path, json& target)
{
    target["message_type"] = "QUERY_STATUS_ASYNC";
    target["path"] = path;
    target["gui"] = true;
    return true;
}

bool menuItemsRequest(const std::string& path, json& target)
{
    target["message_type"] = "MENU_ITEMS_REQ";
    target["path"] = path;
    target["gui"] = true;
    return true;
}

bool sublimeRunRequest(const std::string& full, const std::string& cmd, const std::string& native, json& target)
{
    target["message_type"] = "SUBLIME_RUN";
    target["full"] = full;
    target["cmd"] = cmd;
    target["native"] = native;
    target["gui"] = true;
    return true;
}

bool doneMessage(json& target, const std::string& filePath, bool deleteFile, const std::string& tempPath,
                 const std::string& password)
{
    // With deleteFile, only del and file_path are set; otherwise file_path, temp_path and passwd
    // are set, and there is no del member.
    target["message_type"] = "DONE";
    if (deleteFile) {
        target["del"] = true;
        target["file_path"] = filePath;
    } else {
        target["file_path"] = filePath;
        target["temp_path"] = tempPath;
        target["passwd"] = password;
    }
    return true;
}
