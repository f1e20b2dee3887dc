// SPDX-License-Identifier: Apache-2.0
#include "tests/support/tool_test_support.h"

#include <gtest/gtest.h>

namespace quarnel::test {

Outcome runWords(const sp<ServiceRegistry>& manager, const std::vector<std::string>& words,
                 bool merged) {
    // The tool sees "quarnel" as argv[0], so the caller's words start at argv[1], as they would
    // from a shell.
    std::vector<std::string> storage{"quarnel"};
    storage.insert(storage.end(), words.begin(), words.end());
    // This is copied before the run because the tool could write through argv into storage itself,
    // and comparing against storage alone would miss that.
    const std::vector<std::string> original = storage;
    std::vector<char*> argv;
    // Each pointer aims into a string of storage, so storage must not grow or shrink after this
    // loop or the pointers would dangle.
    for (std::string& word : storage) argv.push_back(word.data());
    argv.push_back(nullptr);

    StringTextOutput out;
    StringTextOutput err;
    Outcome outcome;
    // argc counts storage only and leaves out the trailing null; with merged, the same output
    // object is passed as both streams.
    outcome.status = runTool(static_cast<int>(storage.size()), argv.data(), manager, out,
                             merged ? out : err);
    outcome.out = out.text();
    outcome.err = err.text();
    for (size_t i = 0; i < storage.size(); ++i) {
        EXPECT_EQ(argv[i], storage[i].data()) << "argv was reordered at " << i;
        EXPECT_STREQ(argv[i], original[i].c_str()) << "argv was modified at " << i;
    }
    return outcome;
}

std::string resultLine(const Parcel& reply) {
    StringTextOutput dump;
    reply.print(dump, 0);
    return "Result: " + dump.text() + "\n";
}

std::string resultLine42() {
    Parcel reply;
    EXPECT_EQ(reply.writeInt32(42), OK);
    return resultLine(reply);
}

std::vector<std::string> decode(const Parcel& parcel) {
    std::vector<std::string> values;
    // Decoding rewinds first, so a parcel that was already read, such as a recorded request, is
    // decoded from its start.
    parcel.setDataPosition(0);
    while (parcel.dataPosition() < parcel.dataSize()) {
        ValueKind kind{};
        String16 text;
        int32_t number = 0;
        sp<IBinder> object;
        bool ok = parcel.peekKind(&kind);
        if (ok && kind == ValueKind::InterfaceToken) {
            ok = parcel.readInterfaceToken(&text) == OK;
            values.push_back("token:" + text.toUtf8());
        } else if (ok && kind == ValueKind::Int32) {
            ok = parcel.readInt32(&number) == OK;
            values.push_back("i32:" + std::to_string(number));
        } else if (ok && kind == ValueKind::String16) {
            ok = parcel.readString16(&text) == OK;
            values.push_back("s16:" + text.toUtf8());
        } else if (ok && kind == ValueKind::Object) {
            ok = parcel.readStrongBinder(&object) == OK;
            values.push_back(object ? "object" : "null");
        } else {
            // An unknown kind ends decoding, as does any failed read, because the position may not
            // have moved and the loop would otherwise never finish.
            ok = false;
        }
        if (!ok) {
            values.push_back("undecodable");
            break;
        }
    }
    return values;
}

std::vector<std::string> defaultIntent() {
    return {"i32:-1", "i32:-1", "i32:-1", "i32:0", "i32:-1", "i32:0", "i32:-1"};
}

}  // namespace quarnel::test
