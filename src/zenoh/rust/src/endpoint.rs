//! The failure of an open as a user reads it. Zenoh reports an endpoint whose address does not resolve with the
//! resolver's text alone ("invalid socket address"), and one whose protocol it does not know by the protocol
//! alone ("Unicast not supported for foo protocol"), neither saying which of the configured endpoints it was, and
//! lists the endpoints a client could not reach in their debug form ("[Single(tcp/h:1)]").

use std::net::ToSocketAddrs;
use std::str::FromStr;

use zenoh::config::{Config, EndPoint};

// The protocols whose address is a host and a port, resolved by the system's resolver when a session opens.
const SOCKET_ADDRESS_PROTOCOLS: [&str; 5] = ["tcp", "udp", "tls", "quic", "ws"];

/// The endpoints of a configuration, listen endpoints before connect endpoints (the order in which a session
/// opens them).
pub fn configured_endpoints(config: &Config) -> Vec<EndPoint> {
    let mut texts = Vec::new();
    for key in ["listen/endpoints", "connect/endpoints"] {
        if let Some(value) = config.get_json(key).ok().and_then(|json| serde_json::from_str(&json).ok()) {
            collect_texts(&value, &mut texts);
        }
    }
    texts.iter().filter_map(|text| EndPoint::from_str(text).ok()).collect()
}

// Every text in a value: the endpoint lists may be plain, or given per mode or per group in objects.
fn collect_texts(value: &serde_json::Value, texts: &mut Vec<String>) {
    match value {
        serde_json::Value::String(text) => texts.push(text.clone()),
        serde_json::Value::Array(items) => items.iter().for_each(|item| collect_texts(item, texts)),
        serde_json::Value::Object(members) => members.values().for_each(|member| collect_texts(member, texts)),
        _ => {}
    }
}

/// The text of a failed open: endpoints listed in their plain form, and, when the failure is one endpoint's
/// own (the first that fails with the same text: its address does not resolve, or its protocol is unknown), that
/// endpoint added ("invalid port value: 'tcp/h:99999'", "Unicast not supported for foo protocol: 'foo/h:1'").
pub fn open_failure(failure: &str, endpoints: &[EndPoint]) -> String {
    let mut text = failure.trim_end().to_string();
    for endpoint in endpoints {
        text = text.replace(&format!("Single({endpoint})"), &endpoint.to_string());
    }
    let own_failure = |endpoint: &&EndPoint| {
        text == unsupported_protocol(endpoint) || resolver_failure(endpoint).as_deref() == Some(text.as_str())
    };
    match endpoints.iter().find(own_failure) {
        Some(endpoint) => format!("{text}: '{endpoint}'"),
        None => text,
    }
}

// Zenoh's text for an endpoint of a protocol it has no link for.
fn unsupported_protocol(endpoint: &EndPoint) -> String {
    format!("Unicast not supported for {} protocol", endpoint.protocol().as_str())
}

fn resolver_failure(endpoint: &EndPoint) -> Option<String> {
    if !SOCKET_ADDRESS_PROTOCOLS.contains(&endpoint.protocol().as_str()) {
        return None;
    }
    endpoint.address().as_str().to_socket_addrs().err().map(|error| error.to_string())
}
