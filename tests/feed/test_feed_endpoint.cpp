/* Feed URLs: the shown form keeps no secret; MQTT URLs split into their parts or are refused clearly. */
#include "endpoint.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(FeedUrl, ShownFormHoldsNoSecret)
{
    const struct {
        const char *url;
        const char *shown;
    } cases[] = {
        {"https://api.example.net/v2", "https://api.example.net/v2"},
        {"http://user:secret@10.0.0.1:8080/v2", "http://***@10.0.0.1:8080/v2"},
        {"mqtt://cam:pa%40ss@broker/site?retain=1", "mqtt://***@broker/site?retain=1"},
        {"mqtt://cam@broker", "mqtt://***@broker"},
        {"mqtt://cam:pa/ss@broker", "mqtt://***@broker"},
        {"mqtts://u:p@broker:8883", "mqtts://***@broker:8883"},
        {"ftp://u:topsecret@host", "(unsupported scheme)"},
        {"topsecret", "(unsupported scheme)"},
        {"HTTP://u:p@host", "(unsupported scheme)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        char out[FEED_URL_MAX];
        EXPECT_EQ(0, feed_url_shown(c.url, out, sizeof out));
        EXPECT_STREQ(c.shown, out);
    }
    char small[8];
    EXPECT_EQ(-1, feed_url_shown("http://a.long.host/x", small, sizeof small));
    EXPECT_STREQ("(too lo", small);
}

TEST(FeedUrl, SchemeByExactPrefix)
{
    EXPECT_EQ(FEED_SCHEME_HTTP, feed_url_scheme("http://h"));
    EXPECT_EQ(FEED_SCHEME_HTTPS, feed_url_scheme("https://h"));
    EXPECT_EQ(FEED_SCHEME_MQTT, feed_url_scheme("mqtt://h"));
    EXPECT_EQ(FEED_SCHEME_MQTTS, feed_url_scheme("mqtts://h"));
    EXPECT_EQ(FEED_SCHEME_UNKNOWN, feed_url_scheme("mqtt:/h"));
}

TEST(FeedMqttUrl, SplitsIntoItsParts)
{
    FeedMqttEndpoint e;
    char error[256] = "";
    ASSERT_EQ(0, feed_mqtt_parse("mqtt://cam%3A1:pa%40ss@[::1]:1884/site/a%2Fb//?retain=1&keepalive=15", &e,
                                 error, sizeof error))
        << error;
    EXPECT_STREQ("::1", e.host);
    EXPECT_EQ(1884u, e.port);
    EXPECT_TRUE(e.hasUser);
    EXPECT_STREQ("cam:1", e.user);
    EXPECT_TRUE(e.hasPassword);
    EXPECT_STREQ("pa@ss", e.password);
    EXPECT_STREQ("site/a/b/", e.prefix);
    EXPECT_EQ(1, e.retain);
    EXPECT_EQ(15u, e.keepaliveS);

    ASSERT_EQ(0, feed_mqtt_parse("mqtt://broker.local", &e, error, sizeof error)) << error;
    EXPECT_STREQ("broker.local", e.host);
    EXPECT_EQ(1883u, e.port);
    EXPECT_FALSE(e.hasUser);
    EXPECT_STREQ("", e.prefix);
    EXPECT_EQ(0, e.retain);
    EXPECT_EQ(30u, e.keepaliveS);
    EXPECT_FALSE(e.tls);
    EXPECT_STREQ("", e.cafile);

    ASSERT_EQ(0, feed_mqtt_parse("mqtts://u:p@broker.example/s?cafile=/etc/my%20ca.pem&cert=/c.pem&key=k%26.pem"
                                 "&retain=1",
                                 &e, error, sizeof error))
        << error;
    EXPECT_TRUE(e.tls);
    EXPECT_STREQ("broker.example", e.host);
    EXPECT_EQ(8883u, e.port);
    EXPECT_STREQ("s/", e.prefix);
    EXPECT_STREQ("/etc/my ca.pem", e.cafile);
    EXPECT_STREQ("/c.pem", e.certfile);
    EXPECT_STREQ("k&.pem", e.keyfile);
    EXPECT_EQ(1, e.retain);

    ASSERT_EQ(0, feed_mqtt_parse("mqtts://broker:9883", &e, error, sizeof error)) << error;
    EXPECT_EQ(9883u, e.port);
    EXPECT_STREQ("", e.cafile);
    EXPECT_STREQ("", e.certfile);
    EXPECT_EQ(0, e.discovery.on);
}

TEST(FeedMqttUrl, DiscoveryAndItsPrefix)
{
    const struct {
        const char *url;
        int on;
        const char *prefix;
    } cases[] = {
        {"mqtt://h?discovery=homeassistant", 1, "homeassistant"},
        {"mqtt://h?discovery=homeassistant&discovery_prefix=site/ha-1/", 1, "site/ha-1"},
        {"mqtt://h?discovery_prefix=ha", 0, "ha"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        FeedMqttEndpoint e;
        char error[256] = "";
        ASSERT_EQ(0, feed_mqtt_parse(c.url, &e, error, sizeof error)) << error;
        EXPECT_EQ(c.on, e.discovery.on);
        EXPECT_STREQ(c.prefix, e.discovery.prefix);
    }
}

TEST(FeedMqttUrl, RefusesClearlyAndShowsNoSecret)
{
    const struct {
        const char *url;
        const char *error;
    } cases[] = {
        {"mqtt://u:secret@:1883", "invalid MQTT URL mqtt://***@:1883: no usable host name or address"},
        {"mqtt://bro ker", "invalid MQTT URL mqtt://bro ker: blanks and control characters must be percent-encoded"},
        {"mqtt://host:0", "invalid MQTT URL mqtt://host:0: the port is not a number from 1 to 65535"},
        {"mqtt://host:65536", "invalid MQTT URL mqtt://host:65536: the port is not a number from 1 to 65535"},
        {"mqtt://host:12ab", "invalid MQTT URL mqtt://host:12ab: the port is not a number from 1 to 65535"},
        {"mqtt://[::1", "invalid MQTT URL mqtt://[::1: no usable host name or address"},
        {"mqtt://h%41st", "invalid MQTT URL mqtt://h%41st: no usable host name or address"},
        {"mqtt://u:se%4@host",
         "invalid MQTT URL mqtt://***@host: a \"%\" in the user or password is not followed by two hex digits"},
        {"mqtt://u:se%00@host",
         "invalid MQTT URL mqtt://***@host: a \"%\" in the user or password is not followed by two hex digits"},
        {"mqtt://host/a%2", "invalid MQTT URL mqtt://host/a%2: a \"%\" in the prefix is not followed by two hex digits"},
        {"mqtt://host/a/+", "invalid MQTT URL mqtt://host/a/+: the prefix holds \"+\", \"#\" or a control character"},
        {"mqtt://host/a%23", "invalid MQTT URL mqtt://host/a%23: the prefix holds \"+\", \"#\" or a control character"},
        {"mqtt://host?qos=2", "invalid MQTT URL mqtt://host?qos=2: unknown parameter \"qos=2\" (only retain=0|1, "
                              "keepalive=N, discovery=homeassistant, discovery_prefix=P, and for mqtts:// cafile=PATH, "
                              "cert=PATH and key=PATH)"},
        {"mqtt://host?retain=2", "invalid MQTT URL mqtt://host?retain=2: unknown parameter \"retain=2\" (only "
                                 "retain=0|1, keepalive=N, discovery=homeassistant, discovery_prefix=P, and for "
                                 "mqtts:// cafile=PATH, cert=PATH and key=PATH)"},
        {"mqtt://host?keepalive=0",
         "invalid MQTT URL mqtt://host?keepalive=0: the keep-alive is not a number of seconds from 1 to 65535"},
        {"mqtt://host?keepalive=",
         "invalid MQTT URL mqtt://host?keepalive=: the keep-alive is not a number of seconds from 1 to 65535"},
        {"https://u:p@host", "invalid MQTT URL https://***@host: not an mqtt:// or mqtts:// URL"},
        {"mqtt://host?cafile=/ca.pem",
         "invalid MQTT URL mqtt://host?cafile=/ca.pem: cafile= is for mqtts:// only: this URL would connect in clear"},
        {"mqtts://host?cert=/c.pem",
         "invalid MQTT URL mqtts://host?cert=/c.pem: a client certificate comes with its key: give both cert= and key="},
        {"mqtts://host?key=/k.pem",
         "invalid MQTT URL mqtts://host?key=/k.pem: a client certificate comes with its key: give both cert= and key="},
        {"mqtts://host?cafile=",
         "invalid MQTT URL mqtts://host?cafile=: cafile= is not a path of 1 to 255 bytes (percent-encoded)"},
        {"mqtts://host?key=%zz&cert=/c",
         "invalid MQTT URL mqtts://host?key=%zz&cert=/c: key= is not a path of 1 to 255 bytes (percent-encoded)"},
        {"mqtt://h?discovery=tasmota", "invalid MQTT URL mqtt://h?discovery=tasmota: discovery is only \"homeassistant\""},
        {"mqtt://h?discovery=", "invalid MQTT URL mqtt://h?discovery=: discovery is only \"homeassistant\""},
        {"mqtt://h?discovery_prefix=",
         "invalid MQTT URL mqtt://h?discovery_prefix=: the discovery prefix is not up to 127 letters, digits and "
         "\"._~-/\""},
        {"mqtt://h?discovery_prefix=a+b",
         "invalid MQTT URL mqtt://h?discovery_prefix=a+b: the discovery prefix is not up to 127 letters, digits and "
         "\"._~-/\""},
        {"mqtt://h?discovery_prefix=/ha",
         "invalid MQTT URL mqtt://h?discovery_prefix=/ha: the discovery prefix is not up to 127 letters, digits and "
         "\"._~-/\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        FeedMqttEndpoint e;
        char error[256] = "";
        EXPECT_EQ(-1, feed_mqtt_parse(c.url, &e, error, sizeof error));
        EXPECT_STREQ(c.error, error);
    }
}

} // namespace
