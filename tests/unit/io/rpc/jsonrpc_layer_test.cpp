// The JSON-RPC layer against a golden table of request text to reply text,
// and the client against a scripted connector.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsonrpccxx/client.hpp"
#include "jsonrpccxx/server.hpp"

using namespace jsonrpccxx;

namespace {

// A record with a hand-written reader, so T.add tests how the server reports errors thrown from
// inside an argument conversion.
struct Sample {
    double exposure = 0;
    double gain = 0;
};
// Uses at(), so a missing key throws out_of_range and a wrong type throws type_error; the table
// shows the server answers the first with -32603 internal error and the second with -32602 invalid
// parameter.
void from_json(const json& j, Sample& s) {
    j.at("exposure").get_to(s.exposure);
    j.at("gain").get_to(s.gain);
}

// Records what the last call received, so the table can check conversions.
struct Target {
    // Cleared before each golden row and compared with that row's effect; only openLaser, trigger,
    // pose, add and shift write to it, so the other methods leave it empty.
    std::string last;
    int openLaser(bool enable) {
        last = "openLaser " + std::to_string(enable);
        return 0;
    }
    bool getLaserStatus() { return true; }
    // The reply prints this float widened, as 0.699999988079071.
    float getBrightness() { return 0.7f; }
    // Returns -2 so the table can see a result passed back unchanged; std::to_string on a float
    // prints six decimals, so exposures 20000 and 3000 show as 20000.000000 and 3000.000000.
    int trigger(int index, float e1, float e2) {
        last = "trigger " + std::to_string(index) + " " + std::to_string(e1) + " " + std::to_string(e2);
        return -2;
    }
    int pose(int index, const std::vector<double>& p) {
        // Records only the length of the pose, so the table checks how many numbers arrived, such
        // as 6 for [1,2,3,4,5,6].
        last = "pose " + std::to_string(index) + " " + std::to_string(p.size());
        return 0;
    }
    int add(int id, const Sample& s) {
        last = "add " + std::to_string(id) + " " + std::to_string(s.exposure);
        return 0;
    }
    // The largest uint64_t, which the reply must print in full as 18446744073709551615 rather than
    // as a rounded double.
    uint64_t time() { return 18446744073709551615ull; }
    // Throws a std::runtime_error, whose message appears after "internal server error: " in the
    // reply.
    int fail() { throw std::runtime_error("boom"); }
    // Throws an int, which carries no message, so the reply says only "internal server error".
    int failOther() { throw 42; }
    // A JSON library error inside an operation is not a parameter error.
    int failJson() { return json("x").get<int>(); }
    // Each point plus the pose's first value; a point holding 99 fails.
    std::vector<std::vector<double>> shift(const std::vector<std::vector<double>>& points, const std::vector<double>& pose) {
        // Appends each call's point count to last, so one call on three points records "shift 3"
        // and the row-wise handle with slices of two records "shift 2 1".
        last += (last.empty() ? "shift " : " ") + std::to_string(points.size());
        std::vector<std::vector<double>> out;
        for (const auto& p : points) {
            out.emplace_back();
            for (double v : p) {
                // Throws after earlier points and earlier slices have been processed: with
                // [[1],[2],[99]] the first slice of two succeeds, and the second records 1 and
                // then fails, giving effect "shift 2 1" and a -32603 reply.
                if (v == 99) {
                    throw std::runtime_error("bad point");
                }
                // Adds the pose's first value to each coordinate, e.g. point [3,4.5] with pose [1]
                // gives [4.0,5.5].
                out.back().push_back(v + pose.at(0));
            }
        }
        return out;
    }
    std::string text(const std::string& s) { return s; }
};

// Registers every Target method under a T. name, together with the parameter names that named
// calls must use.
class Server : public JsonRpc2Server {
public:
    explicit Server(Target& t) {
        // The name list lets params be an object with the key enable as well as a one-element
        // array, and the name appears in parameter error messages.
        Add("T.openLaser", GetHandle(&Target::openLaser, t), {"enable"});
        Add("T.getLaserStatus", GetHandle(&Target::getLaserStatus, t), {});
        Add("T.getBrightness", GetHandle(&Target::getBrightness, t), {});
        // With three names, params may arrive as an object in any order, and extra keys such as x
        // are ignored.
        Add("T.trigger", GetHandle(&Target::trigger, t), {"index", "exposure1", "exposure2"});
        Add("T.pose", GetHandle(&Target::pose, t), {"index", "pose"});
        Add("T.add", GetHandle(&Target::add, t), {"id", "param"});
        Add("T.time", GetHandle(&Target::time, t), {});
        Add("T.fail", GetHandle(&Target::fail, t), {});
        Add("T.failOther", GetHandle(&Target::failOther, t), {});
        Add("T.text", GetHandle(&Target::text, t), {"s"});
        // Registered without names, so only positional params fit, and errors cite the argument by
        // position, as in "parameter 0".
        Add("T.unnamed", GetHandle(&Target::openLaser, t));
        Add("T.failJson", GetHandle(&Target::failJson, t), {});
        // The same method through the general handle, so the table can compare its replies with
        // the sliced ones.
        Add("T.shift", GetHandle(&Target::shift, t), {"points", "pose"});
        // Slices of two points, so that three points take two calls.
        Add("T.shiftRows", GetRowwiseHandle(&Target::shift, t, 2), {"points", "pose"});
    }
};

// One golden case: the exact request text, the exact reply text (empty when nothing is sent back)
// and the target's last string afterwards.
struct Row {
    const char* request;
    const char* reply;
    const char* effect;  // what the target saw, "" when nothing ran
};

// Replies are compact with sorted keys, so error and id come before jsonrpc and result. Codes
// follow JSON-RPC 2.0: -32700 for unparsable text, -32600 for a malformed request, -32601 for an
// unknown method, -32602 for a wrong argument count or type, and -32603 for a throw from the
// operation. A valid id is echoed with its own type (7, "ab", -1.5, null); when the text cannot be
// parsed or the id itself is invalid, the reply id is null.
const Row kGolden[] = {
    // Success, id kinds echoed with their type.
    {R"({"jsonrpc":"2.0","id":7,"method":"T.openLaser","params":[true]})", R"({"id":7,"jsonrpc":"2.0","result":0})", "openLaser 1"},
    {R"({"jsonrpc":"2.0","id":"ab","method":"T.openLaser","params":{"enable":false}})", R"({"id":"ab","jsonrpc":"2.0","result":0})", "openLaser 0"},
    {R"({"jsonrpc":"2.0","id":-1.5,"method":"T.getLaserStatus"})", R"({"id":-1.5,"jsonrpc":"2.0","result":true})", ""},
    {R"({"jsonrpc":"2.0","id":null,"method":"T.getLaserStatus","params":null})", R"({"id":null,"jsonrpc":"2.0","result":true})", ""},
    {R"({"jsonrpc":"2.0","id":1,"method":"T.getLaserStatus","params":[]})", R"({"id":1,"jsonrpc":"2.0","result":true})", ""},
    {R"({"jsonrpc":"2.0","id":1,"method":"T.getBrightness"})", R"({"id":1,"jsonrpc":"2.0","result":0.699999988079071})", ""},
    {R"({"jsonrpc":"2.0","id":1,"method":"T.time"})", R"({"id":1,"jsonrpc":"2.0","result":18446744073709551615})", ""},
    {R"({"jsonrpc":"2.0","id":1,"method":"T.text","params":["é\u0000"]})", "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":\"\xc3\xa9\\u0000\"}", ""},
    // Named out of order, extra members ignored; integers accepted for floats.
    {R"({"jsonrpc":"2.0","id":2,"method":"T.trigger","params":{"exposure2":3000,"x":1,"index":1,"exposure1":20000}})", R"({"id":2,"jsonrpc":"2.0","result":-2})", "trigger 1 20000.000000 3000.000000"},
    {R"({"jsonrpc":"2.0","id":2,"method":"T.trigger","params":[1,1000.5,20.25]})", R"({"id":2,"jsonrpc":"2.0","result":-2})", "trigger 1 1000.500000 20.250000"},
    {R"({"jsonrpc":"2.0","id":3,"method":"T.pose","params":[2,[1,2,3,4,5,6]]})", R"({"id":3,"jsonrpc":"2.0","result":0})", "pose 2 6"},
    {R"({"jsonrpc":"2.0","id":4,"method":"T.add","params":{"param":{"gain":1,"exposure":500},"id":3}})", R"({"id":4,"jsonrpc":"2.0","result":0})", "add 3 500.000000"},
    // Not JSON, not a request.
    {"{", R"({"error":{"code":-32700,"message":"parse error: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; expected string literal"},"id":null,"jsonrpc":"2.0"})", ""},
    {"", R"({"error":{"code":-32700,"message":"parse error: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},"id":null,"jsonrpc":"2.0"})", ""},
    {"42", R"({"error":{"code":-32600,"message":"invalid request: expected array or object"},"id":null,"jsonrpc":"2.0"})", ""},
    {R"({"id":5,"method":"T.getLaserStatus"})", R"({"error":{"code":-32600,"message":"invalid request: missing jsonrpc field set to \"2.0\""},"id":5,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":2.0,"id":5,"method":"T.getLaserStatus"})", R"({"error":{"code":-32600,"message":"invalid request: missing jsonrpc field set to \"2.0\""},"id":5,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"1.0","id":[1],"method":"T.getLaserStatus"})", R"({"error":{"code":-32600,"message":"invalid request: missing jsonrpc field set to \"2.0\""},"id":null,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":5,"method":3})", R"({"error":{"code":-32600,"message":"invalid request: method field must be a string"},"id":5,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":true,"method":"T.getLaserStatus"})", R"({"error":{"code":-32600,"message":"invalid request: id field must be a number, string or null"},"id":null,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":5,"method":"T.getLaserStatus","params":"x"})", R"({"error":{"code":-32600,"message":"invalid request: params field must be an array, object or null"},"id":5,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":5,"method":"T.nothing"})", R"({"error":{"code":-32601,"message":"method not found: T.nothing"},"id":5,"jsonrpc":"2.0"})", ""},
    // Parameter errors.
    {R"({"jsonrpc":"2.0","id":6,"method":"T.getLaserStatus","params":{}})", R"({"error":{"code":-32602,"message":"invalid parameter: procedure doesn't support named parameter"},"id":6,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":6,"method":"T.openLaser","params":{"on":true}})", R"({"error":{"code":-32602,"message":"invalid parameter: missing named parameter \"enable\""},"id":6,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":6,"method":"T.openLaser"})", R"({"error":{"code":-32602,"message":"invalid parameter: expected 1 argument(s), but found 0"},"id":6,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":6,"method":"T.openLaser","params":[true,1]})", R"({"error":{"code":-32602,"message":"invalid parameter: expected 1 argument(s), but found 2"},"id":6,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":6,"method":"T.openLaser","params":["true"]})", R"({"error":{"code":-32602,"message":"invalid parameter: must be boolean, but is string for parameter \"enable\""},"id":6,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":6,"method":"T.openLaser","params":[1]})", R"({"error":{"code":-32602,"message":"invalid parameter: must be boolean, but is unsigned integer for parameter \"enable\""},"id":6,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":6,"method":"T.unnamed","params":[null]})", R"({"error":{"code":-32602,"message":"invalid parameter: must be boolean, but is null for parameter 0"},"id":6,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":6,"method":"T.trigger","params":[1.5,1,1]})", R"({"error":{"code":-32602,"message":"invalid parameter: must be integer, but is float for parameter \"index\""},"id":6,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":6,"method":"T.trigger","params":[2147483648,1,1]})", R"({"error":{"code":-32602,"message":"invalid parameter: exceeds value range of integer for parameter \"index\""},"id":6,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":6,"method":"T.trigger","params":[-2147483649,1,1]})", R"({"error":{"code":-32602,"message":"invalid parameter: exceeds value range of integer for parameter \"index\""},"id":6,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":6,"method":"T.trigger","params":[1,9007199254740993,1]})", R"({"error":{"code":-32602,"message":"invalid parameter: exceeds value range of float for parameter \"exposure1\""},"id":6,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":6,"method":"T.trigger","params":[1,1,{}]})", R"({"error":{"code":-32602,"message":"invalid parameter: must be float, but is object for parameter \"exposure2\""},"id":6,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":6,"method":"T.pose","params":[1,{"a":1}]})", R"({"error":{"code":-32602,"message":"invalid parameter: must be array, but is object for parameter \"pose\""},"id":6,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":6,"method":"T.pose","params":[1,["x"]]})", R"({"error":{"code":-32602,"message":"invalid parameter: [json.exception.type_error.302] type must be number, but is string"},"id":6,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":6,"method":"T.add","params":[1,[]]})", R"({"error":{"code":-32602,"message":"invalid parameter: must be object, but is array for parameter \"param\""},"id":6,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":6,"method":"T.add","params":[1,{"exposure":"a","gain":1}]})", R"({"error":{"code":-32602,"message":"invalid parameter: [json.exception.type_error.302] type must be number, but is string"},"id":6,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":6,"method":"T.add","params":[1,{"exposure":1}]})", R"({"error":{"code":-32603,"message":"internal server error: [json.exception.out_of_range.403] key 'gain' not found"},"id":6,"jsonrpc":"2.0"})", ""},
    // What the operation throws.
    {R"({"jsonrpc":"2.0","id":"e","method":"T.fail"})", R"({"error":{"code":-32603,"message":"internal server error: boom"},"id":"e","jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":"e","method":"T.failOther"})", R"({"error":{"code":-32603,"message":"internal server error"},"id":"e","jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":"e","method":"T.failJson"})", R"({"error":{"code":-32603,"message":"internal server error: [json.exception.type_error.302] type must be number, but is string"},"id":"e","jsonrpc":"2.0"})", ""},
    // Lists of points, through the general handle and slice by slice: the
    // same replies, the same errors, and nothing runs when an argument fails.
    {R"({"jsonrpc":"2.0","id":8,"method":"T.shift","params":[[[1,2],[3,4.5],[]],[1]]})", R"({"id":8,"jsonrpc":"2.0","result":[[2.0,3.0],[4.0,5.5],[]]})", "shift 3"},
    {R"({"jsonrpc":"2.0","id":8,"method":"T.shiftRows","params":[[[1,2],[3,4.5],[]],[1]]})", R"({"id":8,"jsonrpc":"2.0","result":[[2.0,3.0],[4.0,5.5],[]]})", "shift 2 1"},
    {R"({"params":{"pose":[0.5],"x":[[7]],"points":[[-1,18446744073709551615]]},"method":"T.shiftRows","id":8,"jsonrpc":"2.0"})", R"({"id":8,"jsonrpc":"2.0","result":[[-0.5,1.8446744073709552e+19]]})", "shift 1"},
    {R"({"jsonrpc":"2.0","id":8,"method":"T.shiftRows","params":{"points":[[9]],"pose":[0]},"params":{"points":[[1]],"pose":[1]}})", R"({"id":8,"jsonrpc":"2.0","result":[[2.0]]})", "shift 1"},
    {R"({"jsonrpc":"2.0","id":8,"method":"T.shiftRows","params":[[],[1]]})", R"({"id":8,"jsonrpc":"2.0","result":[]})", "shift 0"},
    {R"({"jsonrpc":"2.0","id":8,"method":"T.shiftRows","params":[[[1],[2],[99]],[1]]})", R"({"error":{"code":-32603,"message":"internal server error: bad point"},"id":8,"jsonrpc":"2.0"})", "shift 2 1"},
    {R"({"jsonrpc":"2.0","id":8,"method":"T.shiftRows","params":[[[1]],"x"]})", R"({"error":{"code":-32602,"message":"invalid parameter: must be array, but is string for parameter \"pose\""},"id":8,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":8,"method":"T.shiftRows","params":[[[1]],["x"]]})", R"({"error":{"code":-32602,"message":"invalid parameter: [json.exception.type_error.302] type must be number, but is string"},"id":8,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":8,"method":"T.shiftRows","params":[{"a":[[1]]},[1]]})", R"({"error":{"code":-32602,"message":"invalid parameter: must be array, but is object for parameter \"points\""},"id":8,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":8,"method":"T.shiftRows","params":[[[1],[2]],[1],3]})", R"({"error":{"code":-32602,"message":"invalid parameter: expected 2 argument(s), but found 3"},"id":8,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","method":"T.shiftRows","params":[[[1],[2]],[1]]})", "", ""},
    {R"([{"jsonrpc":"2.0","id":1,"method":"T.shift","params":[[[1]],[1]]},{"jsonrpc":"2.0","method":"T.shift","params":[[[5]],[1]]},{"jsonrpc":"2.0","id":2,"method":"T.shiftRows","params":[[[2],[3],[4]],[10]]}])",
     R"([{"id":1,"jsonrpc":"2.0","result":[[2.0]]},{"id":2,"jsonrpc":"2.0","result":[[12.0],[13.0],[14.0]]}])", "shift 1 2 1"},
    // Lists of points that are not lists of numbers, and lists of points
    // given where something else is expected.
    {R"({"jsonrpc":"2.0","id":9,"method":"T.shiftRows","params":[[1,2],[1]]})", R"({"error":{"code":-32602,"message":"invalid parameter: [json.exception.type_error.302] type must be array, but is number"},"id":9,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":9,"method":"T.shiftRows","params":[[[1],2],[1]]})", R"({"error":{"code":-32602,"message":"invalid parameter: [json.exception.type_error.302] type must be array, but is number"},"id":9,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":9,"method":"T.shift","params":[[[1],{"a":[1]},[null]],[1]]})", R"({"error":{"code":-32602,"message":"invalid parameter: [json.exception.type_error.302] type must be array, but is object"},"id":9,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":9,"method":"T.shiftRows","params":[[[1,"x"],[null]],[1]]})", R"({"error":{"code":-32602,"message":"invalid parameter: [json.exception.type_error.302] type must be number, but is string"},"id":9,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":9,"method":"T.shiftRows","params":[[[1],[true]],[1]]})", R"({"error":{"code":-32602,"message":"invalid parameter: [json.exception.type_error.302] type must be number, but is boolean"},"id":9,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":9,"method":"T.shift","params":[[[1,[2,[3]]]],[1]]})", R"({"error":{"code":-32602,"message":"invalid parameter: [json.exception.type_error.302] type must be number, but is array"},"id":9,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":9,"method":"T.shift","params":[[[1],[null]],[1]]})", R"({"error":{"code":-32602,"message":"invalid parameter: [json.exception.type_error.302] type must be number, but is null"},"id":9,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":9,"method":"T.pose","params":[1,[[1,2]]]})", R"({"error":{"code":-32602,"message":"invalid parameter: [json.exception.type_error.302] type must be number, but is array"},"id":9,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":9,"method":"T.pose","params":[1,[{"a":1}]]})", R"({"error":{"code":-32602,"message":"invalid parameter: [json.exception.type_error.302] type must be number, but is object"},"id":9,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":9,"method":"T.openLaser","params":{"enable":[[true]]}})", R"({"error":{"code":-32602,"message":"invalid parameter: must be boolean, but is array for parameter \"enable\""},"id":9,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":9,"method":"T.add","params":[1,[["x"]]]})", R"({"error":{"code":-32602,"message":"invalid parameter: must be object, but is array for parameter \"param\""},"id":9,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":9,"method":"T.add","params":[1,{"exposure":[[1]],"gain":1}]})", R"({"error":{"code":-32602,"message":"invalid parameter: [json.exception.type_error.302] type must be number, but is array"},"id":9,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":9,"method":"T.pose","params":{"pose":[1.5,-2,18446744073709551615],"x":[1],"index":2}})", R"({"id":9,"jsonrpc":"2.0","result":0})", "pose 2 3"},
    {R"({"jsonrpc":"2.0","id":9,"method":"T.pose","params":[1,[1,true]]})", R"({"error":{"code":-32602,"message":"invalid parameter: [json.exception.type_error.302] type must be number, but is boolean"},"id":9,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":9,"method":"T.pose","params":[1,[1,[2],"x"]]})", R"({"error":{"code":-32602,"message":"invalid parameter: [json.exception.type_error.302] type must be number, but is array"},"id":9,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":9,"method":"T.pose","params":[1,[1,{"a":[1]},null]]})", R"({"error":{"code":-32602,"message":"invalid parameter: [json.exception.type_error.302] type must be number, but is object"},"id":9,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":9,"method":"T.text","params":[["x"]]})", R"({"error":{"code":-32602,"message":"invalid parameter: must be string, but is array for parameter \"s\""},"id":9,"jsonrpc":"2.0"})", ""},
    // Members that no check reads are passed over, whatever they hold.
    {R"({"jsonrpc":"2.0","id":3,"junk":[[1,"x"],{"a":[1]}],"more":{"params":[1]},"method":"T.pose","params":[2,[1,2]],"z":3})", R"({"id":3,"jsonrpc":"2.0","result":0})", "pose 2 2"},
    {R"([{"x":[1,2],"jsonrpc":"2.0","id":1,"method":"T.pose","params":[2,[1]]},{"jsonrpc":"2.0","id":2,"method":"T.shiftRows","y":[[5]],"params":[[[1]],[1]]}])", R"([{"id":1,"jsonrpc":"2.0","result":0},{"id":2,"jsonrpc":"2.0","result":[[2.0]]}])", "pose 2 1 1"},
    {R"({"jsonrpc":"2.0","id":[[1]],"method":"T.shift","params":[[[1]],[1]]})", R"({"error":{"code":-32600,"message":"invalid request: id field must be a number, string or null"},"id":null,"jsonrpc":"2.0"})", ""},
    {R"({"jsonrpc":"2.0","id":9,"method":"T.shift","params":[[[1]],[1]])", R"({"error":{"code":-32700,"message":"parse error: [json.exception.parse_error.101] parse error at line 1, column 64: syntax error while parsing object - unexpected end of input; expected '}'"},"id":null,"jsonrpc":"2.0"})", ""},
    // Notifications run nothing; failing ones are answered with id null.
    {R"({"jsonrpc":"2.0","method":"T.openLaser","params":{"enable":true}})", "", ""},
    {R"({"jsonrpc":"2.0","method":"T.nothing"})", "", ""},
    {R"({"method":"T.openLaser"})", R"({"error":{"code":-32600,"message":"invalid request: missing jsonrpc field set to \"2.0\""},"id":null,"jsonrpc":"2.0"})", ""},
    // Batches.
    {"[]", "[]", ""},
    {R"([{"jsonrpc":"2.0","method":"T.getLaserStatus"}])", "[]", ""},
    {R"([{"jsonrpc":"2.0","id":1,"method":"T.getLaserStatus"},{"jsonrpc":"2.0","method":"T.getLaserStatus"},1,{"jsonrpc":"2.0","id":2,"method":"T.nothing"}])",
     R"([{"id":1,"jsonrpc":"2.0","result":true},{"error":{"code":-32600,"message":"invalid request: missing jsonrpc field set to \"2.0\""},"id":null,"jsonrpc":"2.0"},{"error":{"code":-32601,"message":"method not found: T.nothing"},"id":2,"jsonrpc":"2.0"}])", ""},
};

// Every row runs against one server and one target in order; clearing last before each row limits
// the effect to that row's calls. Rows with effect "" show where a bad argument, a notification or
// an unknown method kept the target from running.
TEST(RpcJsonLayer, GoldenRequestReplyTable) {
    Target target;
    Server server(target);
    // The shiftRows rows show that slicing changes only how many calls reach the target: the
    // result array joins the slices' results, a notification still runs nothing, and an argument
    // error is found before any slice runs.
    for (const auto& row : kGolden) {
        target.last.clear();
        SCOPED_TRACE(row.request);
        // HandleRequest returns the reply text, or an empty string when nothing is due, as for a
        // lone notification; a batch made only of notifications still gets "[]".
        EXPECT_EQ(server.HandleRequest(row.request), row.reply);
        // The rows also pin conversions: integers are accepted for float parameters, a bool must
        // be a JSON boolean (1 and "true" are refused), an int refuses 1.5 and anything outside
        // -2147483648 to 2147483647, and a float refuses 9007199254740993 as out of range.
        EXPECT_EQ(target.last, row.effect);
    }
}

TEST(RpcJsonLayer, InvalidUtf8ParseErrorCannotBeSerialised) {
    // The parse error quotes the byte, so its reply is not valid UTF-8: the
    // caller's guard has to answer instead.
    Target target;
    Server server(target);
    // The method name is the single byte 0xff, so HandleRequest throws type_error out to its
    // caller instead of returning reply text.
    EXPECT_THROW(server.HandleRequest("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}"), json::type_error);
}

// Add reports whether a name was registered: false for a name already taken and for one starting
// with "rpc.", which JSON-RPC 2.0 reserves; true for a new name.
TEST(RpcJsonLayer, RegistrationRefusesDuplicatesAndReservedNames) {
    Target target;
    Server server(target);
    EXPECT_FALSE(server.Add("T.openLaser", GetHandle(&Target::getLaserStatus, target)));
    EXPECT_FALSE(server.Add("rpc.x", GetHandle(&Target::getLaserStatus, target)));
    EXPECT_TRUE(server.Add("T.new", GetHandle(&Target::getLaserStatus, target)));
}

// Plays the transport's part: it remembers the request text the client sent and hands back
// whatever reply the test scripted, so the client can be checked without a server.
class ScriptedConnector : public IClientConnector {
public:
    std::string Send(const std::string& request) override {
        // Keeps only the latest request, so each check reads what the call just before it sent.
        sent = request;
        return reply;
    }
    std::string sent;
    std::string reply;
};

// Requests are compact with sorted keys and carry no params member when none are given; named
// params become an object sorted by name, and float arguments are widened, so 0.7f is sent as
// 0.699999988079071.
TEST(RpcJsonClient, BuildsCompactRequests) {
    ScriptedConnector c;
    JsonRpcClient client(c, version::v2);
    c.reply = R"({"id":"x","jsonrpc":"2.0","result":true})";
    // The reply id "x" does not match the request id "abcd", and the result is still accepted.
    EXPECT_TRUE(client.CallMethodNamed<bool>("abcd", "VisionLineLaser.getLaserStatus"));
    EXPECT_EQ(c.sent, R"({"id":"abcd","jsonrpc":"2.0","method":"VisionLineLaser.getLaserStatus"})");

    c.reply = R"({"id":3,"jsonrpc":"2.0","result":0})";
    EXPECT_EQ(client.CallMethodNamed<int>(3, "T.trigger", {{"index", 1}, {"exposure2", 2.5f}, {"exposure1", 0.7f}}), 0);
    EXPECT_EQ(c.sent,
              R"({"id":3,"jsonrpc":"2.0","method":"T.trigger","params":{"exposure1":0.699999988079071,"exposure2":2.5,"index":1}})");

    // The reply scripted for the previous call, result 0, is reused here; only the request text is
    // checked.
    client.CallMethod<int>(4, "T.p", {json(true)});
    EXPECT_EQ(c.sent, R"({"id":4,"jsonrpc":"2.0","method":"T.p","params":[true]})");
    // The string holding byte 0xff cannot be dumped, and because Send takes the finished text, the
    // throw happens while the request is being built.
    EXPECT_THROW(client.CallMethodNamed<int>(1, "T.s", {{"s", "\xff"}}), json::type_error);
}

// Maps each scripted reply to one outcome: an int result, a json library exception, or a
// JsonRpcException with a given code and, where given, a message.
TEST(RpcJsonClient, RepliesBecomeResultsOrExceptions) {
    ScriptedConnector c;
    JsonRpcClient client(c, version::v2);
    struct Case {
        const char* reply;
        int code;  // 0: a result; 1: a JSON library error
        const char* what;
    };
    // An unparsable reply gives -32700. An error object passes its code and message through as
    // "code: message", with data left out of the text. A non-integer code, a bare string error, or
    // a reply with neither result nor error gives -32603. A result of the wrong type, or a result
    // with id null, ends in a json library exception.
    const Case cases[] = {
        {R"({"id":"other","jsonrpc":"2.0","result":5})", 0, ""},
        {"nope", -32700, nullptr},
        {R"({"error":{"code":-32601,"message":"method not found: X","data":[1]},"id":1,"jsonrpc":"2.0"})", -32601,
         "-32601: method not found: X"},
        {R"({"error":{"code":"x","message":"m"},"id":1})", -32603, nullptr},
        {R"({"error":"bad","id":1})", -32603, "-32603: bad"},
        {R"({"id":1,"jsonrpc":"2.0"})", -32603, nullptr},
        {R"({"id":1,"jsonrpc":"2.0","result":"text"})", 1, nullptr},
        {R"({"id":null,"jsonrpc":"2.0","result":5})", 1, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.reply);
        c.reply = k.reply;
        // The code field doubles as a selector: 0 expects the result 5, 1 expects any
        // json::exception, and anything else expects a JsonRpcException with that code.
        if (k.code == 0) {
            EXPECT_EQ(client.CallMethodNamed<int>("i", "T.x"), 5);
        } else if (k.code == 1) {
            EXPECT_THROW(client.CallMethodNamed<int>("i", "T.x"), json::exception);
        } else {
            try {
                client.CallMethodNamed<int>("i", "T.x");
                ADD_FAILURE() << "no exception";
            } catch (const JsonRpcException& e) {
                // Code() carries the JSON-RPC error code; what() is compared only where the case
                // gives text.
                EXPECT_EQ(e.Code(), k.code);
                if (k.what) {
                    EXPECT_STREQ(e.what(), k.what);
                }
            }
        }
    }
}

}  // namespace
