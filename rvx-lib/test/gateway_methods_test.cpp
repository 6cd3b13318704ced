// The configuration and restart methods on the Server object, also when the application cannot
// take the call.

#include "support/GatewayTestSupport.h"

using namespace gatewaytest;

namespace {

// Starts every test with a gateway whose callbacks record what the stack hands them, and with a
// connected client.
class GatewayMethodsTest : public GatewayFixture {
protected:
    void SetUp() override
    {
        // The leading comment line and the trailing newline let a test show that the stored text
        // is returned exactly, not rebuilt from parsed settings.
        configuration = "// the text exactly as given\n" +
                        gatewayConfiguration(uaPort, "[" + device(1, modbus->port(), "") + "]") + "\n";
        gateway = std::make_shared<TestGateway>();
        // Records each text. "throw" makes the callback throw, "rejected" returns an error
        // message, and any other text returns an empty string.
        gateway->onConfigurationChange = [this](const std::string& text) {
            uploaded.push_back(text);
            if (text == "throw")
                throw std::runtime_error("cannot check");
            return text == "rejected" ? std::string("Failed to parse configuration string") : std::string();
        };
        gateway->onRestartMethodCalled = [this](unsigned int delay) { restartDelays.push_back(delay); };
        // The callbacks are set before Init and Start.
        gateway->Init(configuration);
        ASSERT_EQ(gateway->Start(), UA_STATUSCODE_GOOD);
        client = std::make_unique<UaTestClient>();
        ASSERT_EQ(client->connect(uaPort), UA_STATUSCODE_GOOD);
    }

    // The variant borrows the text through a static UA_String and copies nothing, so the text must
    // stay alive until the call is sent.
    static UA_Variant stringArgument(const char* text)
    {
        UA_Variant v;
        static UA_String s;
        s = UA_STRING(const_cast<char*>(text));
        UA_Variant_setScalar(&v, &s, &UA_TYPES[UA_TYPES_STRING]);
        return v;
    }

    // Borrows the caller's value, which must outlive the call.
    static UA_Variant uint32Argument(UA_UInt32& value)
    {
        UA_Variant v;
        UA_Variant_setScalar(&v, &value, &UA_TYPES[UA_TYPES_UINT32]);
        return v;
    }

    std::string configuration;
    // Every text that reached the configuration callback, in order.
    std::vector<std::string> uploaded;
    // Every delay that reached the restart callback, in order.
    std::vector<unsigned int> restartDelays;
};

TEST_F(GatewayMethodsTest, GetConfigurationReturnsExactlyTheTextOfThisLife)
{
    std::vector<std::string> outputs;
    // The method has no inputs and exactly one output.
    ASSERT_EQ(client->call("GetConfiguration", {}, &outputs), UA_STATUSCODE_GOOD);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0], configuration);
}

// A life started from a text that carries the environment's overrides hands out the text without
// them; the next life started from a text alone hands out that one.
TEST_F(GatewayMethodsTest, GetConfigurationReturnsTheTextWithoutOverrides)
{
    client.reset();
    gateway->Shutdown();
    std::string overridden = configuration;
    overridden.replace(overridden.find("\"localhost\""), 11, "\"127.0.0.1\"");
    // With two texts, the gateway runs on the first, as the host name check shows, while
    // GetConfiguration returns the second.
    gateway->Init(overridden, configuration);
    ASSERT_EQ(gateway->Start(), UA_STATUSCODE_GOOD);
    EXPECT_EQ(gateway->config.hostName, "127.0.0.1");
    client = std::make_unique<UaTestClient>();
    ASSERT_EQ(client->connect(uaPort), UA_STATUSCODE_GOOD);
    std::vector<std::string> outputs;
    ASSERT_EQ(client->call("GetConfiguration", {}, &outputs), UA_STATUSCODE_GOOD);
    EXPECT_EQ(outputs, std::vector<std::string>{configuration});

    client.reset();
    gateway->Shutdown();
    // When started from one text, the gateway hands that same text out.
    startGateway(overridden);
    outputs.clear();
    ASSERT_EQ(client->call("GetConfiguration", {}, &outputs), UA_STATUSCODE_GOOD);
    EXPECT_EQ(outputs, std::vector<std::string>{overridden});
}

TEST_F(GatewayMethodsTest, SetConfigurationPassesTheTextAndAnswersInResult)
{
    const std::string text = gatewayConfiguration(uaPort, "[]");
    std::vector<std::string> outputs;
    bool resultIsNull = false;
    // An empty string from the callback comes back as a null Result.
    ASSERT_EQ(client->call("SetConfiguration", {stringArgument(text.c_str())}, &outputs, &resultIsNull),
              UA_STATUSCODE_GOOD);
    EXPECT_TRUE(resultIsNull);
    ASSERT_EQ(uploaded, std::vector<std::string>{text});

    outputs.clear();
    // A rejection arrives as the Result text while the call itself is still Good.
    ASSERT_EQ(client->call("SetConfiguration", {stringArgument("rejected")}, &outputs, &resultIsNull),
              UA_STATUSCODE_GOOD);
    EXPECT_FALSE(resultIsNull);
    EXPECT_EQ(outputs, std::vector<std::string>{"Failed to parse configuration string"});

    outputs.clear();
    // An empty text still reaches the callback.
    ASSERT_EQ(client->call("SetConfiguration", {stringArgument("")}, &outputs), UA_STATUSCODE_GOOD);
    EXPECT_EQ(uploaded.back(), "");

    outputs.clear();
    // A thrown std::exception gives "Internal error: " followed by its message.
    ASSERT_EQ(client->call("SetConfiguration", {stringArgument("throw")}, &outputs), UA_STATUSCODE_GOOD);
    EXPECT_EQ(outputs, std::vector<std::string>{"Internal error: cannot check"});
}

TEST_F(GatewayMethodsTest, RestartPassesTheDelay)
{
    UA_UInt32 delay = 5000;
    EXPECT_EQ(client->call("Restart", {uint32Argument(delay)}), UA_STATUSCODE_GOOD);
    delay = 0;
    EXPECT_EQ(client->call("Restart", {uint32Argument(delay)}), UA_STATUSCODE_GOOD);
    // Both delays arrive unchanged and in order, including 0.
    EXPECT_EQ(restartDelays, (std::vector<unsigned int>{5000, 0}));
}

TEST_F(GatewayMethodsTest, WrongArgumentsAreRefusedByTheStackBeforeTheCallbacks)
{
    UA_UInt32 delay = 5000;
    // Each wrong call is refused with a stack status. The empty vectors at the end show that no
    // callback ran.
    EXPECT_EQ(client->call("GetConfiguration", {uint32Argument(delay)}), UA_STATUSCODE_BADTOOMANYARGUMENTS);
    EXPECT_EQ(client->call("Restart", {}), UA_STATUSCODE_BADARGUMENTSMISSING);
    EXPECT_EQ(client->call("SetConfiguration", {}), UA_STATUSCODE_BADARGUMENTSMISSING);
    EXPECT_EQ(client->call("SetConfiguration", {stringArgument("a"), stringArgument("b")}),
              UA_STATUSCODE_BADTOOMANYARGUMENTS);
    // A String where a UInt32 is expected is refused as an invalid argument.
    EXPECT_EQ(client->call("Restart", {stringArgument("5000")}), UA_STATUSCODE_BADINVALIDARGUMENT);
    // An empty value never reaches the callback either, so the default delay cannot be asked for.
    UA_Variant empty;
    // UA_Variant_init leaves a variant with no type and no data.
    UA_Variant_init(&empty);
    EXPECT_EQ(client->call("Restart", {empty}), UA_STATUSCODE_BADINVALIDARGUMENT);
    EXPECT_EQ(client->call("SetConfiguration", {empty}), UA_STATUSCODE_BADINVALIDARGUMENT);
    EXPECT_TRUE(uploaded.empty());
    EXPECT_TRUE(restartDelays.empty());
}

TEST_F(GatewayMethodsTest, MethodsHangOffTheServerObjectWithTheirArguments)
{
    struct Expected {
        const char* method;
        const char* displayName;
        std::vector<std::string> inputs;
        std::vector<std::string> outputs;
    };
    // Each input and output argument is written as name:type, where type is the NodeId string of
    // the argument's data type.
    const std::vector<Expected> methods = {
        {"SetConfiguration", "Set Configuration", {"NewConfiguration:ns=0;i=12"}, {"Result:ns=0;i=12"}},
        {"GetConfiguration", "Get Configuration", {}, {"Configuration:ns=0;i=12"}},
        {"Restart", "Restart", {"RestartDelay:ns=0;i=7"}, {}},
    };
    for (const Expected& expected : methods) {
        SCOPED_TRACE(expected.method);
        // Each method must be a child of the standard Server object, with a string NodeId and
        // browse name in namespace 1.
        const BrowsedNode method = client->child(UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER), expected.method);
        EXPECT_EQ(method.nodeId, std::string("ns=1;s=") + expected.method);
        EXPECT_EQ(method.browseNamespace, 1);
        EXPECT_EQ(method.displayName, expected.displayName);
        EXPECT_EQ(method.referenceType, "ns=0;i=47");
        std::vector<std::string> inputs, outputs;
        // Every property of the method node holds an array of UA_Argument.
        for (const BrowsedNode& property : client->browse(stringNodeId(expected.method))) {
            DataValue arguments;
            UA_NodeId propertyId;
            ASSERT_EQ(UA_NodeId_parse(&propertyId, UA_STRING(const_cast<char*>(property.nodeId.c_str()))),
                      UA_STATUSCODE_GOOD);
            client->read(propertyId, arguments);
            UA_NodeId_clear(&propertyId);
            ASSERT_TRUE(arguments->hasValue);
            const auto* list = static_cast<const UA_Argument*>(arguments->value.data);
            for (size_t i = 0; i < arguments->value.arrayLength; ++i) {
                // Every argument must be scalar and have an en-US description.
                EXPECT_EQ(list[i].valueRank, UA_VALUERANK_SCALAR);
                EXPECT_EQ(toString(list[i].description.locale), "en-US");
                const std::string type = HVK::rvx::UaServer::uaNodeIdToString(list[i].dataType);
                (property.browseName == "InputArguments" ? inputs : outputs)
                    .push_back(toString(list[i].name) + ":" + type);
            }
        }
        EXPECT_EQ(inputs, expected.inputs);
        EXPECT_EQ(outputs, expected.outputs);
    }
}

// The application cannot take a method call: it gave no callback, or its callback throws. The
// stack is answered all the same and the server goes on serving.
struct UnreachedApplicationCase {
    // Used as the test name's suffix and in failure messages.
    const char* name;
    // Chooses throwing callbacks instead of unset ones.
    bool throwing;
    // The expected Result text of SetConfiguration.
    std::string configurationAnswer;
    // The status expected from Restart, which has no output.
    UA_StatusCode restartStatus;
};

// Lets googletest print a case by its name instead of its bytes.
void PrintTo(const UnreachedApplicationCase& c, std::ostream* os)
{
    *os << c.name;
}

class GatewayMethodsWithoutTheApplication : public GatewayFixture,
                                            public ::testing::WithParamInterface<UnreachedApplicationCase> {};

TEST_P(GatewayMethodsWithoutTheApplication, AreAnsweredAndTheServerGoesOn)
{
    gateway = std::make_shared<TestGateway>();
    if (GetParam().throwing) {
        // The callbacks throw an int, which is not a std::exception, so the answer is the generic
        // unknown-exception text.
        gateway->onConfigurationChange = [](const std::string&) -> std::string { throw 1; };
        gateway->onRestartMethodCalled = [](unsigned int) { throw 2; };
    }
    // In the NoCallbacks case both callbacks stay unset.
    startGatewayWithDevice("");

    UA_String text = UA_STRING(const_cast<char*>("{}"));
    UA_Variant argument;
    UA_Variant_setScalar(&argument, &text, &UA_TYPES[UA_TYPES_STRING]);
    std::vector<std::string> outputs;
    // SetConfiguration stays Good and reports the problem in its Result.
    EXPECT_EQ(client->call("SetConfiguration", {argument}, &outputs), UA_STATUSCODE_GOOD);
    EXPECT_EQ(outputs, std::vector<std::string>{GetParam().configurationAnswer});

    UA_UInt32 delay = 10;
    UA_Variant_setScalar(&argument, &delay, &UA_TYPES[UA_TYPES_UINT32]);
    // Restart has no output, so its failure shows only as the status.
    EXPECT_EQ(client->call("Restart", {argument}), GetParam().restartStatus);

    outputs.clear();
    // The server still answers a method call after both failures.
    EXPECT_EQ(client->call("GetConfiguration", {}, &outputs), UA_STATUSCODE_GOOD);
    EXPECT_EQ(outputs.size(), 1u);
}

// The name lambda makes the test names end in NoCallbacks and CallbacksThatThrowAnything.
INSTANTIATE_TEST_SUITE_P(
    Gateway, GatewayMethodsWithoutTheApplication,
    ::testing::Values(UnreachedApplicationCase{"NoCallbacks", false,
                                               "Internal error: configuration change is not supported.",
                                               UA_STATUSCODE_BADNOTIMPLEMENTED},
                      UnreachedApplicationCase{"CallbacksThatThrowAnything", true, "Internal error: unknown exception.",
                                               UA_STATUSCODE_BADINTERNALERROR}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
