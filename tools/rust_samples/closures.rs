// Closures: plain, capturing, nested several levels deep, inside generic
// functions, methods and trait impls, boxed as trait objects, cloned
// (compiler-generated Clone shims) and async closures.
#![allow(dead_code, clippy::all)]

use std::fmt::Debug;
use std::hint::black_box;

#[inline(never)]
pub fn make_adder(n: i32) -> impl Fn(i32) -> i32 {
    move |x| black_box(x + n)
}

#[inline(never)]
pub fn make_boxed(n: u64) -> Box<dyn FnMut(u64) -> u64 + Send> {
    let mut total = 0;
    Box::new(move |x| {
        total += x * n;
        black_box(total)
    })
}

#[inline(never)]
pub fn apply<F: Fn(u8) -> u8>(f: F, x: u8) -> u8 {
    black_box(f(x))
}

#[inline(never)]
pub fn apply_once<T, R, F: FnOnce(T) -> R>(f: F, t: T) -> R {
    black_box(f(t))
}

#[inline(never)]
pub fn generic_closure<T: Clone + Debug>(t: T) -> usize {
    let outer = |x: &T| {
        let inner = |y: &T| {
            let innermost = |z: T| black_box(format!("{:?}", z).len());
            innermost(y.clone())
        };
        inner(x) + 1
    };
    black_box(outer(&t))
}

#[inline(never)]
pub fn two_closures() -> u32 {
    let first = |a: u32| black_box(a + 1);
    let second = |a: u32| black_box(a * 2);
    black_box(first(1) + second(2))
}

#[inline(never)]
pub fn closure_in_block(flag: bool) -> u32 {
    if flag {
        let c = || black_box(1u32);
        c()
    } else {
        let c = || black_box(2u32);
        c()
    }
}

#[inline(never)]
pub fn cloned_closure(v: Vec<u8>) -> usize {
    let c = move |i: usize| black_box(v.get(i).copied().unwrap_or(0) as usize);
    let d = c.clone();
    black_box(c(0) + d(1))
}

#[inline(never)]
pub fn closure_as_fn_pointer() -> u8 {
    let f: fn(u8) -> u8 = |x| x.wrapping_add(3);
    black_box(f(1))
}

pub struct Counter {
    pub n: u32,
}

impl Counter {
    #[inline(never)]
    pub fn bump_all(&mut self, items: &[u32]) -> u32 {
        items.iter().for_each(|i| self.n += black_box(*i));
        black_box(self.n)
    }

    #[inline(never)]
    pub fn with_generic<T: Into<u32> + Copy>(&self, t: T) -> u32 {
        let f = |x: T| black_box(x.into() + self.n);
        f(t)
    }
}

pub trait Visit {
    fn visit(&self) -> usize;
}

impl<T: Debug> Visit for Vec<T> {
    #[inline(never)]
    fn visit(&self) -> usize {
        self.iter().map(|x| black_box(format!("{:?}", x).len())).sum()
    }
}

#[inline(never)]
pub fn iterator_closures(v: &[i32]) -> Vec<String> {
    v.iter()
        .filter(|x| **x > 0)
        .map(|x| x * 2)
        .enumerate()
        .map(|(i, x)| format!("{}:{}", i, x))
        .collect()
}

#[inline(never)]
pub fn async_closure_user() -> usize {
    let c = async |x: u8| black_box(x as usize);
    let fut = c(3);
    black_box(std::mem::size_of_val(&fut))
}

pub fn main() {
    black_box(make_adder(5)(1));
    black_box(make_boxed(2)(3));
    black_box(apply(|x| x + 1, 1));
    let k = 9u8;
    black_box(apply(move |x| x ^ k, 1));
    black_box(apply_once(|s: String| s.len(), String::from("abc")));
    black_box(apply_once(|v: (u8, char)| v.1, (1, 'q')));
    black_box(generic_closure(1u8));
    black_box(generic_closure(String::from("s")));
    black_box(generic_closure((1i16, [2u8; 2])));
    black_box(two_closures());
    black_box(closure_in_block(black_box(true)) + closure_in_block(false));
    black_box(cloned_closure(vec![1, 2]));
    black_box(closure_as_fn_pointer());
    let mut c = Counter { n: 0 };
    black_box(c.bump_all(&[1, 2]));
    black_box(c.with_generic(3u8) + c.with_generic(4u16));
    black_box(vec![1u8].visit() + vec!["x"].visit());
    black_box(iterator_closures(&[1, -2, 3]));
    black_box(async_closure_user());
    let nested = || move || move || black_box(7u8);
    black_box(nested()()());
}
