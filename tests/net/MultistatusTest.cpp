#include "net/Multistatus.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace launcher::net {
namespace {

// A resource as one line, so that a failing case shows everything that differs.
std::string Describe(const DavResource& resource) {
    std::ostringstream text;
    text << resource.href << (resource.isCollection ? " [collection]" : "");
    for (const auto& property : resource.properties) {
        text << " {" << property.name.namespaceUri << "}" << property.name.localName << "=" << property.value
             << ";";
    }
    return text.str();
}

std::vector<std::string> DescribeAll(const std::vector<DavResource>& resources) {
    std::vector<std::string> lines;
    for (const auto& resource : resources) {
        lines.push_back(Describe(resource));
    }
    return lines;
}

struct MultistatusCase {
    std::string name;
    std::string body;
    std::vector<std::string> expected;
};

class MultistatusParsing : public ::testing::TestWithParam<MultistatusCase> {};

TEST_P(MultistatusParsing, GivesTheEntriesWithTheirSuccessfulProperties) {
    EXPECT_EQ(DescribeAll(ParseMultistatus(GetParam().body)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    ServerAnswers, MultistatusParsing,
    ::testing::Values(
        // Nextcloud: sabre's prefixes, ownCloud properties, a 404 propstat for what it lacks, the checksum
        // element's prefix declared on the root only.
        MultistatusCase{
            "NextcloudWithMissingProperties",
            R"(<?xml version="1.0"?>
<d:multistatus xmlns:d="DAV:" xmlns:s="http://sabredav.org/ns" xmlns:oc="http://owncloud.org/ns" xmlns:nc="http://nextcloud.org/ns">
 <d:response>
  <d:href>/remote.php/dav/files/alrik/Varnholm/</d:href>
  <d:propstat>
   <d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop>
   <d:status>HTTP/1.1 200 OK</d:status>
  </d:propstat>
  <d:propstat>
   <d:prop><oc:checksums/><oc:name/></d:prop>
   <d:status>HTTP/1.1 404 Not Found</d:status>
  </d:propstat>
 </d:response>
 <d:response>
  <d:href>/remote.php/dav/files/alrik/Varnholm/art.mul</d:href>
  <d:propstat>
   <d:prop>
    <d:getetag>&quot;5f1e&quot;</d:getetag>
    <d:resourcetype/>
    <oc:checksums><oc:checksum>SHA1:abc MD5:def</oc:checksum></oc:checksums>
   </d:prop>
   <d:status>HTTP/1.1 200 OK</d:status>
  </d:propstat>
  <d:propstat>
   <d:prop><oc:name/></d:prop>
   <d:status>HTTP/1.1 404 Not Found</d:status>
  </d:propstat>
 </d:response>
</d:multistatus>)",
            {"/remote.php/dav/files/alrik/Varnholm/ [collection] {DAV:}resourcetype=<d:collection "
             "xmlns:d=\"DAV:\"/>;",
             "/remote.php/dav/files/alrik/Varnholm/art.mul {DAV:}getetag=\"5f1e\"; {DAV:}resourcetype=; "
             "{http://owncloud.org/ns}checksums=<oc:checksum "
             "xmlns:oc=\"http://owncloud.org/ns\">SHA1:abc MD5:def</oc:checksum>;"}},
        // oCIS: full URLs as hrefs, percent escapes in either letter case, the collection's href without
        // its slash, a first entry that is a file.
        MultistatusCase{
            "OcisFullUrlsAndEscapes",
            R"(<d:multistatus xmlns:s="http://sabredav.org/ns" xmlns:d="DAV:" xmlns:oc="http://owncloud.org/ns">
<d:response><d:href>https://cloud.example/dav/spaces/a%24b/Varnholm/My%20File.txt</d:href>
<d:propstat><d:prop><oc:name>My File.txt</oc:name><d:resourcetype></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
<d:response><d:href>https://cloud.example/dav/spaces/a%24b/Varnholm/Maps%2fExtra//</d:href>
<d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
<d:response><d:href>/dav/spaces/a%24b/Varnholm/Sub%2FDir</d:href>
<d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
</d:multistatus>)",
            {"https://cloud.example/dav/spaces/a%24b/Varnholm/My%20File.txt "
             "{http://owncloud.org/ns}name=My File.txt; {DAV:}resourcetype=;",
             "https://cloud.example/dav/spaces/a%24b/Varnholm/Maps%2fExtra/ [collection] "
             "{DAV:}resourcetype=<d:collection xmlns:d=\"DAV:\"/>;",
             "/dav/spaces/a%24b/Varnholm/Sub%2FDir/ [collection] "
             "{DAV:}resourcetype=<d:collection xmlns:d=\"DAV:\"/>;"}},
        // One answer writing DAV: with several prefixes and as default namespace, ownCloud properties in
        // a default namespace, element names in other letter case; a response of another namespace is
        // not an entry.
        MultistatusCase{"PrefixesAndDefaultNamespaces",
                        R"(<D:multistatus xmlns:D="DAV:">
<D:RESPONSE><D:Href>/a</D:Href><x:propstat xmlns:x="DAV:"><x:prop><checksums xmlns="http://owncloud.org/ns"><checksum>SHA1:00ff</checksum></checksums></x:prop><x:status>HTTP/1.1 200 OK</x:status></x:propstat></D:RESPONSE>
<response xmlns="DAV:"><href>/b</href><propstat><prop><name xmlns="http://owncloud.org/ns">b</name></prop><status>HTTP/1.1 207 Multi-Status</status></propstat></response>
<o:response xmlns:o="http://owncloud.org/ns"><o:href>/not-dav</o:href></o:response>
</D:multistatus>)",
                        {"/a {http://owncloud.org/ns}checksums=<checksum "
                         "xmlns=\"http://owncloud.org/ns\">SHA1:00ff</checksum>;",
                         "/b {http://owncloud.org/ns}name=b;"}},
        // Entries without propstat, with a propstat without status, a collection told by iscollection,
        // character data that keeps its escaping.
        MultistatusCase{
            "SparseEntries",
            R"(<multistatus xmlns="DAV:">
<response><href>/gone</href><status>HTTP/1.1 404 Not Found</status></response>
<response><href>/nostatus</href><propstat><prop><displayname>x</displayname></prop></propstat></response>
<response><href>/folder</href><propstat><prop><iscollection> 1 </iscollection><displayname>A &amp; B &lt;C&gt;</displayname></prop><status>HTTP/1.1 200 OK</status></propstat></response>
</multistatus>)",
            {"/gone", "/nostatus",
             "/folder/ [collection] {DAV:}iscollection= 1 ; {DAV:}displayname=A &amp; B &lt;C&gt;;"}},
        // Property markup of every shape: text that needs its escaping, an element with an attribute,
        // several elements, namespaces declared on the prop element and on the property itself.
        MultistatusCase{"PropertyMarkupOfEveryShape",
                        R"(<d:multistatus xmlns:d="DAV:">
<d:response><d:href>/c</d:href><d:propstat><d:prop xmlns:oc="http://owncloud.org/ns"><oc:checksums><oc:checksum>SHA1:00ff &amp; MD5:&lt;1&gt;</oc:checksum></oc:checksums><oc:name xmlns:oc="http://owncloud.org/ns">c</oc:name><d:resourcetype><d:collection kind="folder"/></d:resourcetype><oc:tags><oc:tag>a</oc:tag><oc:tag>b</oc:tag></oc:tags></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
</d:multistatus>)",
                        {"/c/ [collection] {http://owncloud.org/ns}checksums=<oc:checksum "
                         "xmlns:oc=\"http://owncloud.org/ns\">SHA1:00ff &amp; MD5:&lt;1&gt;</oc:checksum>; "
                         "{http://owncloud.org/ns}name=c; {DAV:}resourcetype=<d:collection xmlns:d=\"DAV:\" "
                         "kind=\"folder\"/>; {http://owncloud.org/ns}tags=<oc:tag "
                         "xmlns:oc=\"http://owncloud.org/ns\">a</oc:tag><oc:tag "
                         "xmlns:oc=\"http://owncloud.org/ns\">b</oc:tag>;"}},
        MultistatusCase{"HtmlErrorPage", "<html><body><p>Fehler<br></body></html>", {}},
        MultistatusCase{"NotXml", "Internal Server Error", {}},
        MultistatusCase{
            "TruncatedXml", R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/a</d:href>)", {}},
        MultistatusCase{"EmptyBody", "", {}}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace launcher::net
