// Trait objects (with auto traits, lifetimes, associated-type bindings and
// higher-ranked bounds) and function pointer types (unsafe, extern ABIs,
// variadic, higher-ranked) appearing as generic arguments and impl self types.
#![allow(dead_code, clippy::all)]

use std::any::Any;
use std::fmt::{Debug, Display};
use std::hint::black_box;

pub trait Shape {
    fn area(&self) -> f64;
}

pub trait Convert<T> {
    type Output;
    fn convert(&self, t: T) -> Self::Output;
}

pub struct Square(pub f64);

impl Shape for Square {
    #[inline(never)]
    fn area(&self) -> f64 {
        black_box(self.0 * self.0)
    }
}

impl Convert<u8> for Square {
    type Output = String;
    #[inline(never)]
    fn convert(&self, t: u8) -> String {
        black_box(format!("{}{}", self.0, t))
    }
}

impl dyn Shape {
    #[inline(never)]
    pub fn doubled(&self) -> f64 {
        black_box(self.area() * 2.0)
    }
}

impl dyn Shape + Send {
    #[inline(never)]
    pub fn tripled(&self) -> f64 {
        black_box(self.area() * 3.0)
    }
}

pub trait Kind {
    fn kind(&self) -> &'static str;
}

impl Kind for dyn Shape + Send + Sync {
    #[inline(never)]
    fn kind(&self) -> &'static str {
        black_box("shape")
    }
}

impl Kind for dyn Iterator<Item = u8> {
    #[inline(never)]
    fn kind(&self) -> &'static str {
        black_box("bytes")
    }
}

impl<'a> Kind for dyn Fn(&str) -> u8 + 'a {
    #[inline(never)]
    fn kind(&self) -> &'static str {
        black_box("fn")
    }
}

impl Kind for for<'a> fn(&'a u8) -> &'a u8 {
    #[inline(never)]
    fn kind(&self) -> &'static str {
        black_box("hr fn")
    }
}

impl Kind for unsafe extern "C" fn(*const u8, ...) -> i32 {
    #[inline(never)]
    fn kind(&self) -> &'static str {
        black_box("variadic")
    }
}

impl<T: ?Sized> Kind for Box<T> {
    #[inline(never)]
    fn kind(&self) -> &'static str {
        black_box("box")
    }
}

#[inline(never)]
pub fn type_of<T: ?Sized>(_t: &T) -> usize {
    black_box(std::mem::size_of_val(_t))
}

#[inline(never)]
pub fn phantom<T: ?Sized>() -> usize {
    black_box(std::mem::align_of::<&T>())
}

#[inline(never)]
pub fn total_area(shapes: &[Box<dyn Shape>]) -> f64 {
    black_box(shapes.iter().map(|s| s.area()).sum())
}

#[inline(never)]
fn byte_of(s: &str) -> u8 {
    s.as_bytes().first().copied().unwrap_or(0)
}

#[inline(never)]
fn same(x: &u8) -> &u8 {
    x
}

#[inline(never)]
unsafe fn unsafe_fn(x: u8) -> u8 {
    x
}

#[inline(never)]
extern "C" fn c_fn(x: i32) -> i32 {
    x + 1
}

#[inline(never)]
extern "system" fn system_fn() {}

#[inline(never)]
extern "C-unwind" fn c_unwind_fn(_: *const u8) {}

#[inline(never)]
extern "sysv64" fn sysv_fn(a: u64, b: u64) -> u64 {
    a ^ b
}

#[inline(never)]
fn diverges() -> ! {
    panic!("never")
}

#[inline(never)]
fn longest<'a, 'b>(a: &'a str, _b: &'b str) -> &'a str {
    a
}

#[inline(never)]
fn takes_callback(f: &dyn Fn(&u8) -> bool) -> bool {
    f(&1)
}

pub fn main() {
    let sq = Square(2.0);
    let d: &dyn Shape = &sq;
    black_box(d.doubled());
    let s: Box<dyn Shape + Send> = Box::new(Square(1.0));
    black_box(s.tripled());
    let ss: Box<dyn Shape + Send + Sync> = Box::new(Square(3.0));
    black_box(ss.kind());
    black_box((*ss).kind());
    let mut it = vec![1u8, 2].into_iter();
    let it_dyn: &mut dyn Iterator<Item = u8> = &mut it;
    black_box(it_dyn.kind());
    black_box(type_of(it_dyn));
    let f: &dyn Fn(&str) -> u8 = &byte_of;
    black_box(f.kind());
    black_box(type_of(f));
    black_box(Square(1.5).convert(3));
    black_box(total_area(&[Box::new(Square(1.0))]));
    black_box((same as for<'a> fn(&'a u8) -> &'a u8).kind());
    extern "C" {
        fn printf(fmt: *const u8, ...) -> i32;
    }
    black_box((printf as unsafe extern "C" fn(*const u8, ...) -> i32).kind());
    let b: Box<dyn Any + Send> = Box::new(5u8);
    black_box(b.kind());
    let b2: Box<dyn Debug + Send + Sync + 'static> = Box::new("x");
    black_box(b2.kind());
    let b3: Box<dyn Iterator<Item = (String, Vec<u8>)> + Send> = Box::new(std::iter::empty());
    black_box(b3.kind());
    let b4: Box<dyn Convert<u8, Output = String>> = Box::new(Square(4.0));
    black_box(b4.kind());
    black_box(b4.convert(1));
    let b5: Box<dyn for<'a> Fn(&'a str, &'a str) -> &'a str> = Box::new(|a, _| a);
    black_box(b5.kind());
    let b6: Box<dyn Display> = Box::new(1u32);
    black_box(b6.kind());
    black_box(takes_callback(&|x| *x > 0));

    black_box(phantom::<dyn Shape>());
    black_box(phantom::<dyn Shape + Send>());
    black_box(phantom::<dyn Iterator<Item = u8> + Send + Sync>());
    black_box(phantom::<dyn Iterator<Item = &'static str>>());
    black_box(phantom::<dyn DoubleEndedIterator<Item = Option<u16>>>());
    black_box(phantom::<dyn Convert<String, Output = Vec<u8>>>());
    black_box(phantom::<dyn Fn(&str) -> u8>());
    black_box(phantom::<dyn FnMut(u8, u16) -> (u32, u64) + Send>());
    black_box(phantom::<dyn FnOnce() -> Option<char> + Sync>());
    black_box(phantom::<dyn for<'a> Fn(&'a [u8]) -> &'a u8>());
    black_box(phantom::<dyn Fn(&dyn Fn(&u8) -> u8) -> u8>());
    black_box(phantom::<fn()>());
    black_box(phantom::<fn(u8) -> u8>());
    black_box(phantom::<unsafe fn(u8) -> u8>());
    black_box(phantom::<extern "C" fn(i32) -> i32>());
    black_box(phantom::<unsafe extern "C" fn(*const u8, ...) -> i32>());
    black_box(phantom::<extern "system" fn()>());
    black_box(phantom::<extern "C-unwind" fn(*const u8)>());
    black_box(phantom::<extern "sysv64" fn(u64, u64) -> u64>());
    black_box(phantom::<extern "Rust" fn() -> !>());
    black_box(phantom::<for<'a> fn(&'a u8)>());
    black_box(phantom::<for<'a> fn(&'a u8) -> &'a u8>());
    black_box(phantom::<for<'a, 'b> fn(&'a str, &'b str) -> &'a str>());
    black_box(phantom::<for<'a> fn(&'a dyn for<'b> Fn(&'b u8) -> &'b u8)>());
    black_box(phantom::<fn(fn(u8) -> u8) -> fn() -> u8>());
    black_box(phantom::<&'static mut dyn Any>());
    black_box(phantom::<*const dyn Shape>());
    black_box(phantom::<*mut [u8]>());

    black_box(unsafe_fn as unsafe fn(u8) -> u8);
    black_box(c_fn as extern "C" fn(i32) -> i32);
    black_box(system_fn as extern "system" fn());
    black_box(c_unwind_fn as extern "C-unwind" fn(*const u8));
    black_box(sysv_fn as extern "sysv64" fn(u64, u64) -> u64);
    black_box(diverges as fn() -> !);
    black_box(longest as for<'a, 'b> fn(&'a str, &'b str) -> &'a str);
    black_box(unsafe { unsafe_fn(1) } + c_fn(2) as u8);
}
