// SPDX-License-Identifier: Apache-2.0
#include "ctl/values.h"

namespace quarnel::ctl {
namespace {

// A field list of the description: name, type, doc.
Json jsonFields(const std::vector<idl::Field>& fields) {
    Json list = Json::array();
    for (const idl::Field& field : fields) {
        list.push_back({{"name", field.name}, {"type", idl::typeName(field.type)}, {"doc", field.doc}});
    }
    return list;
}

}  // namespace

Json describeJson(const idl::Interface& interface, const std::string& hash) {
    Json errors = Json::array();
    for (const idl::Error& each : interface.errors) {
        errors.push_back({{"name", each.name},
                          {"number", each.number},
                          {"status", serviceError(each.number)},
                          {"doc", each.doc}});
    }
    Json enums = Json::array();
    for (const idl::Enum& each : interface.enums) {
        Json values = Json::array();
        for (const idl::EnumValue& value : each.values) {
            values.push_back({{"name", value.name}, {"value", value.value}, {"doc", value.doc}});
        }
        enums.push_back({{"name", each.name}, {"values", std::move(values)}, {"doc", each.doc}});
    }
    Json records = Json::array();
    for (const idl::Record& each : interface.records) {
        records.push_back({{"name", each.name}, {"fields", jsonFields(each.fields)}, {"doc", each.doc}});
    }
    Json methods = Json::array();
    for (const idl::Method& each : interface.methods) {
        methods.push_back({{"name", each.name},
                           {"code", each.code},
                           {"parameters", jsonFields(each.params)},
                           {"results", jsonFields(each.results)},
                           {"errors", each.errors},
                           {"doc", each.doc}});
    }
    return {{"interface", interface.name},
            {"hash", hash},
            {"doc", interface.doc},
            {"errors", std::move(errors)},
            {"enums", std::move(enums)},
            {"records", std::move(records)},
            {"methods", std::move(methods)}};
}

}  // namespace quarnel::ctl
