// A small Rust module.
use std::collections::HashMap;

/// Counts words.
pub fn count<'a>(text: &'a str) -> HashMap<&'a str, usize> {
    let mut m = HashMap::new();
    for w in text.split_whitespace() {
        *m.entry(w).or_insert(0) += 1; // tally
    }
    let s = r#"raw "string" é"#;
    println!("{} {:?}", s, m.len());
    m
}
