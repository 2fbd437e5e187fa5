//! The native twin of the messaging layer's benchmark (tests/cpp/zenoh/bench_zenoh.cpp): the same two sessions,
//! FIFO channels of 256, one-way throughput and ping-pong round trips, written straight on the zenoh crate, so
//! that bench/bench_zenoh.py can print the layer's overhead over the crate it wraps; and get/queryable round
//! trips with a queryable that answers from its callback, the native floor of a bus call (bench/bench_bus.py
//! prints its calls against it). Prints one JSON line.

use std::net::TcpListener;
use std::sync::atomic::{AtomicU64, Ordering};
use std::time::{Duration, Instant};

use zenoh::handlers::FifoChannel;
use zenoh::{Config, Wait};

fn arg(name: &str, fallback: u64) -> u64 {
    let args: Vec<String> = std::env::args().collect();
    args.iter()
        .position(|a| a == name)
        .and_then(|i| args.get(i + 1))
        .and_then(|v| v.parse().ok())
        .unwrap_or(fallback)
}

fn open(json: &str) -> zenoh::Session {
    zenoh::open(Config::from_json5(json).expect("config")).wait().expect("open")
}

type Samples = zenoh::handlers::FifoChannelHandler<zenoh::sample::Sample>;

// Puts until the subscriber sees one, so that the subscription is known to the publishing side.
fn warm_up(publisher: &zenoh::pubsub::Publisher<'_>, samples: &Samples) {
    let deadline = Instant::now() + Duration::from_secs(10);
    while Instant::now() < deadline {
        publisher.put(vec![1u8]).wait().ok();
        if let Ok(Some(_)) = samples.recv_timeout(Duration::from_millis(50)) {
            break;
        }
    }
    while let Ok(Some(_)) = samples.recv_timeout(Duration::from_millis(200)) {}
}

fn main() {
    let messages = arg("--messages", 100_000);
    let size = arg("--size", 64) as usize;
    let roundtrips = arg("--roundtrips", 2000);
    let port = TcpListener::bind("127.0.0.1:0").unwrap().local_addr().unwrap().port();
    let endpoint = format!("tcp/127.0.0.1:{port}");
    let quiet = r#""scouting": {"multicast": {"enabled": false}}"#;
    let a = open(&format!(r#"{{"mode": "peer", {quiet}, "listen": {{"endpoints": ["{endpoint}"]}}}}"#));
    let b = open(&format!(
        r#"{{"mode": "peer", {quiet}, "listen": {{"endpoints": []}}, "connect": {{"endpoints": ["{endpoint}"]}}}}"#
    ));

    let subscriber = a.declare_subscriber("bench/throughput").with(FifoChannel::new(256)).wait().unwrap();
    let publisher = b.declare_publisher("bench/throughput").wait().unwrap();
    warm_up(&publisher, subscriber.handler());
    let payload = vec![0x5Au8; size];
    let received = AtomicU64::new(0);
    let start = Instant::now();
    let last_us = AtomicU64::new(0);
    let publish_seconds = std::thread::scope(|scope| {
        scope.spawn(|| {
            while received.load(Ordering::Relaxed) < messages {
                match subscriber.handler().recv_timeout(Duration::from_secs(1)) {
                    Ok(Some(_)) => {
                        received.fetch_add(1, Ordering::Relaxed);
                        last_us.store(start.elapsed().as_micros() as u64, Ordering::Relaxed);
                    }
                    _ => break,
                }
            }
        });
        for _ in 0..messages {
            publisher.put(payload.clone()).wait().ok();
        }
        start.elapsed().as_secs_f64()
    });
    let received = received.load(Ordering::Relaxed);
    let seconds = last_us.load(Ordering::Relaxed) as f64 / 1e6;

    let pings = a.declare_subscriber("bench/ping").with(FifoChannel::new(256)).wait().unwrap();
    let pongs = b.declare_subscriber("bench/pong").with(FifoChannel::new(256)).wait().unwrap();
    let ping = b.declare_publisher("bench/ping").wait().unwrap();
    let pong = a.declare_publisher("bench/pong").wait().unwrap();
    warm_up(&ping, pings.handler());
    warm_up(&pong, pongs.handler());
    let mut rtt_us: Vec<f64> = Vec::new();
    std::thread::scope(|scope| {
        scope.spawn(|| {
            for _ in 0..roundtrips {
                match pings.handler().recv_timeout(Duration::from_secs(5)) {
                    Ok(Some(sample)) => {
                        pong.put(sample.payload().to_bytes().to_vec()).wait().ok();
                    }
                    _ => break,
                }
            }
        });
        for _ in 0..roundtrips {
            let sent = Instant::now();
            ping.put(payload.clone()).wait().ok();
            match pongs.handler().recv_timeout(Duration::from_secs(5)) {
                Ok(Some(_)) => rtt_us.push(sent.elapsed().as_secs_f64() * 1e6),
                _ => break,
            }
        }
    });
    rtt_us.sort_by(|x, y| x.partial_cmp(y).unwrap());
    let median = if rtt_us.is_empty() { 0.0 } else { rtt_us[rtt_us.len() / 2] };
    let p99 = if rtt_us.is_empty() { 0.0 } else { rtt_us[rtt_us.len() * 99 / 100] };

    // Get/queryable round trips: the queryable answers each query with its own payload from its callback, the
    // getter waits for the query to end (every reply in), as a call on the bus does.
    let _queryable = a
        .declare_queryable("bench/call")
        .callback(|query| {
            let payload = query.payload().map(|p| p.to_bytes().to_vec()).unwrap_or_default();
            query.reply("bench/call", payload).wait().ok();
        })
        .wait()
        .unwrap();
    let deadline = Instant::now() + Duration::from_secs(10);
    while Instant::now() < deadline {
        let replies = b.get("bench/call").payload(vec![1u8]).timeout(Duration::from_secs(1)).wait().unwrap();
        if replies.into_iter().any(|reply| reply.result().is_ok()) {
            break;
        }
    }
    let mut call_us: Vec<f64> = Vec::new();
    for _ in 0..roundtrips {
        let sent = Instant::now();
        let replies = b.get("bench/call").payload(payload.clone()).wait().unwrap();
        let answered = replies.into_iter().filter(|reply| reply.result().is_ok()).count();
        if answered > 0 {
            call_us.push(sent.elapsed().as_secs_f64() * 1e6);
        }
    }
    call_us.sort_by(|x, y| x.partial_cmp(y).unwrap());
    let call_median = if call_us.is_empty() { 0.0 } else { call_us[call_us.len() / 2] };
    println!(
        r#"{{"impl": "zenoh crate", "messages": {messages}, "received": {received}, "size": {size}, "puts_per_s": {:.1}, "msgs_per_s": {:.1}, "roundtrips": {}, "rtt_us_p50": {median:.1}, "rtt_us_p99": {p99:.1}, "calls": {}, "call_us_p50": {call_median:.1}}}"#,
        messages as f64 / publish_seconds,
        if seconds > 0.0 { received as f64 / seconds } else { 0.0 },
        rtt_us.len(),
        call_us.len()
    );
}
